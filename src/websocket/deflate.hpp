#pragma once
// permessage-deflate (RFC 7692) in the one configuration the server agrees to:
// "permessage-deflate; server_no_context_takeover; client_no_context_takeover" with 15-bit
// windows, so every message is compressed and decompressed on its own.
//
// A session runs in one deflate mode for its whole life, bound at compile time:
// PerMessageDeflateDisabled (no RSV bit accepted, nothing compressed) or
// PerMessageDeflateEnabled (RSV1 marks a compressed message; raw inflate and raw deflate
// streams reset before every message).
//
// Since no context is kept from one message to the next, a session holds no zlib stream:
// each message borrows the running thread's stream (one inflate stream, and one deflate
// stream per window size), resets it and is done with it before returning. An idle
// session with the extension agreed costs no more than one without it, where a stream of
// its own would hold some 300 KiB of zlib state (most of it touched by the first message)
// for the session's whole life.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "websocket/codec/frame.hpp"
#include "websocket/deflate_offer.hpp"
#include "websocket/inbound_hold.hpp"

struct z_stream_s;

namespace velmor::websocket {

// The value of sec-websocket-extensions when the extension was agreed.
inline constexpr std::string_view kPerMessageDeflateResponse =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// RFC 7692 §7.2.1: a sync flush ends in an empty stored block, 00 00 FF FF; the sender
// removes it and the receiver appends it back before inflating.
inline constexpr std::array<std::uint8_t, 4> kDeflateSyncTail = {0x00, 0x00, 0xFF, 0xFF};

// RFC 7692 §7.1.2: the client did not ask for a smaller window, so 15 bits both ways.
inline constexpr int kDeflateWindowBits = 15;
// Not from an RFC: fastest level and zlib's default memory level, chosen for latency.
inline constexpr int kDeflateLevel = 1;
inline constexpr int kDeflateMemoryLevel = 8;

// Turns a complete received message into Text or Binary: a text payload must be UTF-8
// (InvalidUtf8, 1007); an uncompressed payload over `limit` is MessageOverLimit (1009).
std::expected<DecodedFrame, ProtocolFailure> finish_message(WebSocketFrameKind kind, Bytes payload,
                                                            std::optional<std::uint64_t> limit);

// Inflates messages with the running thread's raw inflate stream (no zlib header or
// trailer).
class Inflater {
  public:
    // Fails only when zlib cannot set up the thread's stream (out of memory); the error is
    // the "websocket permessage-deflate compression failed" WebSocketError.
    static Result<Inflater> create();

    // Inflates one whole compressed message: the stream is reset (no context is kept from
    // earlier messages), then fed the payload with a sync flush and the 4-byte sync tail
    // with a finish flush. Output is produced in bounded steps; with a limit it never
    // grows past limit + 1 bytes, so an inflated size over the limit fails with
    // MessageOverLimit (1009) while the buffer stays near the limit. Data zlib refuses is
    // InvalidDeflatePayload (1002). The result is split off the output buffer (no copy).
    std::expected<Bytes, ProtocolFailure> inflate_message(std::span<const std::uint8_t> payload,
                                                          std::optional<std::uint64_t> limit);

    // As inflate_message, with the output charged to `hold` as it grows. Before each step
    // of growth the hold is asked for room; without it the message pauses: nothing is
    // returned, the payload and the stream's state (in a stream of the message's own, as
    // the thread's goes on to other sessions' messages) are kept, and resume_message()
    // goes on where it stopped.
    std::expected<std::optional<Bytes>, ProtocolFailure> inflate_held(
        Bytes payload, std::optional<std::uint64_t> limit, InboundHold& hold);
    // Goes on with the paused message, as inflate_held.
    std::expected<std::optional<Bytes>, ProtocolFailure> resume_message(
        std::optional<std::uint64_t> limit, InboundHold& hold);
    // A message is paused.
    bool paused() const { return paused_.has_value(); }
    // The growth a paused message waits for room for (InboundHold::has_room_for); 0 when
    // none is paused.
    std::size_t wanted_room() const { return paused_ ? paused_->wanted : 0; }

    // Bytes the output buffer has room for (how much memory inflating holds). A message
    // inflated whole leaves nothing held; one that failed leaves what it had grown to.
    std::size_t output_capacity() const { return output_.capacity(); }
    // Memory held for the peer's input: the output buffer and, while a message is paused,
    // its payload and its stream's state.
    std::size_t held_bytes() const;

  private:
    struct StreamEnd {
        void operator()(z_stream_s* stream) const;
    };
    // How far a message's inflation went.
    struct Progress {
        std::size_t consumed = 0;   // bytes of the payload, then of the sync tail, fed
        bool feeding_tail = false;  // the payload was fed whole
        bool started = false;       // the stream was fed
    };
    // A message whose inflation paused for room.
    struct Paused {
        Bytes payload;
        Progress progress;
        std::size_t wanted = 0;  // the output's next growth, which found no room
        // Its own stream once the inflation started (the thread's stream starts it).
        std::unique_ptr<z_stream_s, StreamEnd> stream;
    };

    Inflater() = default;
    // Feeds `payload` from where `progress` says on (then the sync tail) to `stream` until
    // the message is whole (true), or until `hold` has no room for the output to grow
    // (false; `wanted` is the growth it had no room for).
    std::expected<bool, ProtocolFailure> feed(z_stream_s& stream,
                                              std::span<const std::uint8_t> payload,
                                              Progress& progress,
                                              std::optional<std::uint64_t> limit, InboundHold* hold,
                                              std::size_t& wanted);
    // The whole message, split off the output buffer.
    Bytes take_output();

    BytesMut output_;
    std::optional<Paused> paused_;
};

// Compresses messages with the running thread's raw deflate stream for the window (level
// 1, memory level 8, default strategy).
class Compressor {
  public:
    // `window_bits` (8 to 15) bounds the LZ77 window the output may refer back into, as
    // the client's server_max_window_bits asked. zlib has no 256-byte raw window, so 8
    // bits compresses with Huffman coding only: no back-references at all, which every
    // window size reads. Fails only when zlib cannot set up the stream; "websocket
    // permessage-deflate compression failed".
    static Result<Compressor> create(std::uint8_t window_bits = kDeflateWindowBits);

    // Compresses one outgoing message on its own (the stream is reset first) with a sync
    // flush and removes the trailing 00 00 FF FF. Gives nothing when the message should go
    // out uncompressed: an empty payload, or an output not shorter than the payload.
    // A zlib failure is the "websocket permessage-deflate compression failed" error.
    Result<std::optional<Bytes>> compress_message(std::span<const std::uint8_t> payload);

  private:
    explicit Compressor(std::uint8_t window_bits) : window_bits_(window_bits) {}
    std::uint8_t window_bits_;
};

// The payload step's result: the message, nothing while its inflation is paused for room
// (resume_payload goes on with it), or the peer's violation.
using PayloadResult = std::expected<std::optional<DecodedFrame>, ProtocolFailure>;

// No extension agreed: any RSV bit is refused by the decoder; nothing is compressed.
struct PerMessageDeflateDisabled {
    static constexpr std::uint8_t kAcceptedRsvBits = 0x00;

    // The payload step; `compressed` is always false here (RSV1 was refused), so nothing
    // ever pauses.
    PayloadResult decode_payload(WebSocketFrameKind kind, bool compressed, Bytes payload,
                                 std::optional<std::uint64_t> limit, InboundHold* hold = nullptr);
    static constexpr bool paused() { return false; }
    static constexpr std::size_t wanted_room() { return 0; }
    PayloadResult resume_payload(std::optional<std::uint64_t> limit, InboundHold& hold);
    static constexpr std::size_t held_bytes() { return 0; }
};

// permessage-deflate agreed: RSV1 on the first frame of a data message marks it
// compressed; RSV2 and RSV3 are refused.
struct PerMessageDeflateEnabled {
    static constexpr std::uint8_t kAcceptedRsvBits = kRsv1Bit;

    // The compressor honours the agreement's window; the inflater always has 15 bits.
    static Result<PerMessageDeflateEnabled> create(const DeflateAgreement& agreement = {});

    // The payload step: a compressed message is inflated (the limit applies again to the
    // inflated size), then checked like any other. With a hold, its output is charged to
    // the hold as it grows and pauses while the hold has no room (Inflater::inflate_held).
    PayloadResult decode_payload(WebSocketFrameKind kind, bool compressed, Bytes payload,
                                 std::optional<std::uint64_t> limit, InboundHold* hold = nullptr);
    // A message's inflation is paused.
    bool paused() const { return inflater.paused(); }
    // The room it waits for (Inflater::wanted_room).
    std::size_t wanted_room() const { return inflater.wanted_room(); }
    // Goes on with the paused message, as decode_payload.
    PayloadResult resume_payload(std::optional<std::uint64_t> limit, InboundHold& hold);
    // What inflating holds (Inflater::held_bytes).
    std::size_t held_bytes() const { return inflater.held_bytes(); }

    Inflater inflater;
    Compressor compressor;
    WebSocketFrameKind paused_kind = WebSocketFrameKind::Binary;  // of the message inflated

  private:
    // The inflated message checked as a whole one (nothing while it is paused).
    PayloadResult finish_inflated(std::expected<std::optional<Bytes>, ProtocolFailure> inflated,
                                  std::optional<std::uint64_t> limit);
};

// What the decoder needs of a deflate mode.
template <class M>
concept PerMessageDeflateMode =
    requires(M& mode, WebSocketFrameKind kind, bool compressed, Bytes payload,
             std::optional<std::uint64_t> limit, InboundHold& hold) {
        { M::kAcceptedRsvBits } -> std::convertible_to<std::uint8_t>;
        {
            mode.decode_payload(kind, compressed, std::move(payload), limit, &hold)
        } -> std::same_as<PayloadResult>;
        { mode.paused() } -> std::same_as<bool>;
        { mode.resume_payload(limit, hold) } -> std::same_as<PayloadResult>;
        { mode.held_bytes() } -> std::same_as<std::size_t>;
        { mode.wanted_room() } -> std::same_as<std::size_t>;
    };

// The compression step of an outgoing text or binary message in the Enabled mode: the
// compressed payload to send with RSV1, nothing to send the payload as it is, or the
// "websocket permessage-deflate compression failed" error.
inline Result<std::optional<Bytes>> compress_payload_for_mode(
    PerMessageDeflateEnabled& mode, std::span<const std::uint8_t> payload) {
    return mode.compressor.compress_message(payload);
}

}  // namespace velmor::websocket
