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

    // Bytes the output buffer has room for (how much memory inflating holds). A message
    // inflated whole leaves nothing held; one that failed leaves what it had grown to.
    std::size_t output_capacity() const { return output_.capacity(); }

  private:
    Inflater() = default;
    BytesMut output_;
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

// No extension agreed: any RSV bit is refused by the decoder; nothing is compressed.
struct PerMessageDeflateDisabled {
    static constexpr std::uint8_t kAcceptedRsvBits = 0x00;

    // The payload step; `compressed` is always false here (RSV1 was refused).
    std::expected<DecodedFrame, ProtocolFailure> decode_payload(WebSocketFrameKind kind,
                                                                bool compressed, Bytes payload,
                                                                std::optional<std::uint64_t> limit);
};

// permessage-deflate agreed: RSV1 on the first frame of a data message marks it
// compressed; RSV2 and RSV3 are refused.
struct PerMessageDeflateEnabled {
    static constexpr std::uint8_t kAcceptedRsvBits = kRsv1Bit;

    // The compressor honours the agreement's window; the inflater always has 15 bits.
    static Result<PerMessageDeflateEnabled> create(const DeflateAgreement& agreement = {});

    // The payload step: a compressed message is inflated (the limit applies again to the
    // inflated size), then checked like any other.
    std::expected<DecodedFrame, ProtocolFailure> decode_payload(WebSocketFrameKind kind,
                                                                bool compressed, Bytes payload,
                                                                std::optional<std::uint64_t> limit);

    Inflater inflater;
    Compressor compressor;
};

// What the decoder needs of a deflate mode.
template <class M>
concept PerMessageDeflateMode = requires(M& mode, WebSocketFrameKind kind, bool compressed,
                                         Bytes payload, std::optional<std::uint64_t> limit) {
    { M::kAcceptedRsvBits } -> std::convertible_to<std::uint8_t>;
    {
        mode.decode_payload(kind, compressed, std::move(payload), limit)
    } -> std::same_as<std::expected<DecodedFrame, ProtocolFailure>>;
};

// The compression step of an outgoing text or binary message in the Enabled mode: the
// compressed payload to send with RSV1, nothing to send the payload as it is, or the
// "websocket permessage-deflate compression failed" error.
inline Result<std::optional<Bytes>> compress_payload_for_mode(
    PerMessageDeflateEnabled& mode, std::span<const std::uint8_t> payload) {
    return mode.compressor.compress_message(payload);
}

}  // namespace velmor::websocket
