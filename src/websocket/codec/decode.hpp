#pragma once
// The server side's decoder of the client's WebSocket frames (RFC 6455 §5). The transport
// pushes each chunk it receives as a segment; the session then asks for frames until the
// codec needs more input. No I/O, no waiting; every failure is a value with its close code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/fragment_buffer.hpp"
#include "common/utf8.hpp"
#include "websocket/codec/cursor.hpp"
#include "websocket/codec/frame.hpp"
#include "websocket/deflate.hpp"

namespace velmor::websocket {

// Data frames whose payload size lies in [kDirectPayloadMin, kDirectPayloadMax] are
// received into a buffer of their own as soon as their header is decoded, and the rest of
// the payload can be read straight into it (direct_room), unmasked in place as it comes:
// no segment buffers, no copy. Below the minimum a few small reads cost less; above the
// maximum the buffer would be allocated long before the peer has sent its bytes. Our
// bounds, not from an RFC.
inline constexpr std::uint64_t kDirectPayloadMin = 16 * 1024;
inline constexpr std::uint64_t kDirectPayloadMax = 1024 * 1024;

// The outcome of one request for a frame: a frame, nothing (need more input), or the
// client's protocol violation. After a failure the codec must not be used again.
using DecodeResult = std::expected<std::optional<DecodedFrame>, ProtocolFailure>;

// The codec's message size limit for the configured websocket_max_message_size: 0 means
// no limit, never a limit of 0 bytes (which would refuse every non-empty message).
constexpr std::optional<std::uint64_t> message_size_limit(std::uint64_t configured) {
    if (configured == 0) {
        return std::nullopt;
    }
    return configured;
}

class WebSocketCodec {
  public:
    // `message_size_limit`: the largest message accepted, in payload bytes as received and
    // again after inflation; std::nullopt means no limit (never pass 0 for that).
    explicit WebSocketCodec(std::optional<std::uint64_t> message_size_limit)
        : limit_(message_size_limit) {}

    // Appends one received segment (kept as it is, not copied); an empty one is dropped.
    void push_segment(Bytes segment) { input_.push(std::move(segment)); }

    // The next complete frame, or need more input, or a protocol error. Complete messages
    // go through the mode's payload step (inflation in the Enabled mode); a non-final data
    // fragment is absorbed into the open message and decoding goes on with the bytes
    // already buffered, so one call yields a frame whenever the buffer holds a complete
    // one. Text that is not compressed is checked for UTF-8 as it arrives, fragment by
    // fragment and within a frame still being received, so invalid text fails (1007)
    // before the rest of its message is waited for; compressed text is checked once
    // inflated. A header error consumes nothing; an error found after a frame was taken
    // leaves that frame consumed.
    //
    // With a hold, a large frame gets a buffer of its own (see kDirectPayloadMin) only while
    // the hold has room for it, and a compressed message's inflation grows only while the
    // hold has room: otherwise the inflation pauses, nothing is returned (as when more
    // input is needed), and the next call goes on with it before anything else.
    template <PerMessageDeflateMode Mode>
    DecodeResult decode_next_with_inflater(Mode& mode, InboundHold* hold = nullptr);
    // decode_next_with_inflater in the Disabled mode.
    DecodeResult decode_next() {
        PerMessageDeflateDisabled disabled;
        return decode_next_with_inflater(disabled);
    }

    // Where the rest of a large frame's payload can be read to (see kDirectPayloadMin):
    // its own buffer, up to the frame's end. Empty unless such a frame is being received
    // and every pushed segment was decoded. Lives until the next call of push_segment,
    // commit_direct or decode.
    std::span<std::uint8_t> direct_room();
    // n (<= direct_room().size()) bytes were read into direct_room(); decode takes them up.
    // 0 is allowed, also with no room.
    void commit_direct(std::size_t n);

    // Received bytes not decoded yet.
    std::uint64_t available() const {
        return input_.available() + (direct_ ? direct_->payload.size() : 0);
    }
    // Memory the codec holds for peer data: undecoded input, the frame received into its
    // own buffer and the open message.
    std::uint64_t buffered_bytes() const {
        return input_.available() + (direct_ ? direct_->payload.capacity() : 0) +
               (open_ ? open_->fragments.capacity() : 0);
    }
    bool has_open_message() const { return open_.has_value(); }
    // Part of a frame has been received: what comes next continues it.
    bool within_frame() const { return input_.available() > 0 || direct_.has_value(); }
    std::optional<std::uint64_t> message_size_limit() const { return limit_; }
    // Non-final data frames without payload absorbed since the last call: they cost their
    // decoding and give the message nothing, so the session budgets them.
    std::uint64_t take_empty_fragments() { return std::exchange(empty_fragments_, 0); }

  private:
    struct OpenMessage {
        WebSocketFrameKind kind;
        bool compressed;            // RSV1 of the first frame
        std::uint64_t accumulated;  // payload bytes received, saturating
        FragmentBuffer fragments;
    };

    // What the header of the frame at the head of the input says; `key` only once the
    // whole header is buffered.
    struct FrameHeader {
        bool fin;
        bool rsv1;
        std::uint8_t opcode;
        std::uint64_t length;  // of the payload
        std::size_t size;      // of the header, mask key included
        MaskKey key;
    };

    // The steps of decode_next_with_inflater. Each gives what decoding returns, or nothing
    // when a non-final fragment was absorbed and decoding goes on.
    //
    // The large frame being received into its own buffer, once it is complete.
    template <PerMessageDeflateMode Mode>
    std::optional<DecodeResult> finish_direct_frame(Mode& mode, InboundHold* hold);
    // The frame at the head of the input, once it is complete.
    template <PerMessageDeflateMode Mode>
    std::optional<DecodeResult> decode_buffered_frame(Mode& mode, InboundHold* hold);
    // The header of the frame at the head of the input (`available` bytes, at least 2),
    // checked; nothing when more input is needed for it. Consumes nothing.
    template <PerMessageDeflateMode Mode>
    std::expected<std::optional<FrameHeader>, ProtocolFailure> decode_frame_header(
        std::uint64_t available);
    // A frame too long for the message size limit, or a long control frame, refused from
    // its header.
    std::optional<ProtocolFailure> check_frame_length(std::uint8_t opcode,
                                                      std::uint64_t length) const;
    // A frame whose payload is not all here: need more input, the start of its reception
    // into its own buffer (nothing; only while `hold` has room for the buffer), or invalid
    // text seen already.
    std::optional<DecodeResult> await_frame_payload(const FrameHeader& frame,
                                                    std::uint64_t available, bool text,
                                                    const InboundHold* hold);

    // The opcode and fragmentation rules for one complete, unmasked frame. Gives nothing
    // when a non-final fragment was absorbed.
    template <PerMessageDeflateMode Mode>
    DecodeResult decode_frame_payload(Mode& mode, InboundHold* hold, bool fin, bool rsv1,
                                      std::uint8_t opcode, Bytes payload);

    // Whether the frame at the head of the input is uncompressed text, whose payload is
    // checked for UTF-8 while it arrives.
    bool checks_text(std::uint8_t opcode, bool rsv1) const;
    // Feeds the payload bytes of the frame at the head of the input that arrived since
    // the last call (`header` bytes of header, nothing consumed yet) to the validator.
    std::optional<Utf8Error> check_partial_text(std::size_t header, const MaskKey& key);
    // The text message whose bytes text_check_ has seen, once it is complete.
    DecodeResult finish_checked_text(Bytes payload);

    // A large frame whose header was taken and whose payload is arriving into `payload`
    // (unmasked as it comes) until it holds `length` bytes.
    struct DirectFrame {
        bool fin;
        bool rsv1;
        std::uint8_t opcode;
        MaskKey key;
        std::size_t length;
        BytesMut payload;
    };

    std::optional<OpenMessage> open_;
    std::optional<DirectFrame> direct_;
    SegmentCursor input_;
    // The UTF-8 check of the text message being received (its fragments so far, and the
    // checked part of the frame at the head of the input).
    Utf8Validator text_check_;
    // Payload bytes of the frame at the head of the input already fed to text_check_.
    std::uint64_t frame_checked_ = 0;
    std::optional<std::uint64_t> limit_;
    std::uint64_t empty_fragments_ = 0;
    // The input is not examined again before this many bytes are available: a header or
    // frame found incomplete gives the same answer until more has arrived, and re-reading
    // it on every small segment would make a frame cost quadratic time.
    std::uint64_t wanted_ = 2;
};

extern template DecodeResult WebSocketCodec::decode_next_with_inflater(PerMessageDeflateDisabled&,
                                                                       InboundHold*);
extern template DecodeResult WebSocketCodec::decode_next_with_inflater(PerMessageDeflateEnabled&,
                                                                       InboundHold*);

}  // namespace velmor::websocket
