#pragma once
// WebSocket frames (RFC 6455 §5): what the decoder yields, the protocol failures it reports
// with the close code to answer them with, the server's frame encoders and the check of a
// complete control frame received from the client.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velmor::websocket {

// Adds byte counts that must not wrap: message sizes and session totals stop at 2^64 - 1.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Opcodes with a meaning (RFC 6455 §5.2). The others (3-7 data, 11-15 control) are
// reserved; the decoder carries them as raw values and refuses them.
enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// The bits of a frame header's first two bytes (RFC 6455 §5.2).
inline constexpr std::uint8_t kFinBit = 0x80;
inline constexpr std::uint8_t kRsv1Bit = 0x40;  // "compressed" under permessage-deflate
inline constexpr std::uint8_t kRsvBits = 0x70;
inline constexpr std::uint8_t kOpcodeBits = 0x0F;
inline constexpr std::uint8_t kMaskBit = 0x80;
inline constexpr std::uint8_t kLengthBits = 0x7F;

inline constexpr bool is_control_opcode(std::uint8_t opcode) {
    return (opcode & 0x08) != 0;
}

// RFC 6455 §5.5: control frames carry at most 125 payload bytes and are never fragmented.
inline constexpr std::size_t kMaxControlPayload = 125;
// RFC 6455 §5.5.1: a close payload is a 2-byte code and the reason, so 123 reason bytes.
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

// Close codes the codec itself uses (RFC 6455 §7.4.1).
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNoStatus = 1005;  // never on the wire
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kMessageTooBig = 1009;
}  // namespace close_code

// The codes an endpoint may send, and so the only ones accepted from the client:
// 1000-1003, 1007-1014 (RFC 6455 §7.4.1 and the IANA registry) and 3000-4999 (§7.4.2).
// 1004-1006, 1015, 1016-2999 and 5000 and above are refused.
constexpr bool is_valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// ---- What the decoder yields ---------------------------------------------------------

// A complete text message; the payload is valid UTF-8.
struct TextMessage {
    Bytes payload;
};
// A complete binary message.
struct BinaryMessage {
    Bytes payload;
};
// A ping; the payload has at most 125 bytes.
struct PingFrame {
    Bytes payload;
};
// A pong; its payload is dropped.
struct PongFrame {};
// A close frame. An empty payload reads as code 1005; `reason` is valid UTF-8, empty when
// the frame carried none.
struct CloseFrame {
    std::uint16_t code = close_code::kNoStatus;
    Bytes reason;
};

using DecodedFrame = std::variant<TextMessage, BinaryMessage, PingFrame, PongFrame, CloseFrame>;

// A protocol violation of the client: its kind, the UTF-8 failure for kind InvalidUtf8,
// and the close code the session answers it with.
struct ProtocolFailure {
    WebSocketProtocolError kind;
    Utf8Error utf8{};
    // The invalid UTF-8 was a close frame's reason: a broken close frame, not a text
    // message the application would have received.
    bool in_close_reason = false;

    // 1009 for a message over the limit, 1007 for invalid UTF-8 in a text message, 1008
    // for control frames over their rate, 1002 for the rest (an invalid close reason
    // included).
    std::uint16_t close_code() const;
    // The failure as the session's error value (renders the texts of error.hpp).
    WebSocketError to_error() const;
    std::string to_string() const { return to_error().to_string(); }
};

inline std::unexpected<ProtocolFailure> protocol_failure(WebSocketProtocolError kind) {
    return std::unexpected(ProtocolFailure{kind});
}

// ---- Encoding (server frames: never masked, never fragmented) -------------------------

// Appends one frame to `out`: FIN set, RSV1 when `compressed`, the opcode, the shortest
// length form and the payload. Cannot fail.
void append_frame(Opcode opcode, std::span<const std::uint8_t> payload, bool compressed,
                  BytesMut& out);
// Appends only the header of such a frame, for a payload of `length` bytes that the caller
// writes after it from wherever it is. Cannot fail.
void append_frame_header(Opcode opcode, std::uint64_t length, bool compressed, BytesMut& out);
// Empties `out`, then writes one frame as append_frame does. Cannot fail.
void encode_frame_into(Opcode opcode, std::span<const std::uint8_t> payload, bool compressed,
                       BytesMut& out);

// Empties `out`, then writes a close frame carrying `code` and `reason`. Refuses an invalid
// code ("websocket close code is invalid"), then a reason over 123 bytes ("websocket close
// reason must not exceed 123 bytes"), leaving `out` untouched. The empty close frame
// (0x88 0x00) is written with encode_frame_into.
VoidResult encode_close_frame_into(std::uint16_t code, std::span<const std::uint8_t> reason,
                                   BytesMut& out);

// ---- Control frames from the client --------------------------------------------------

// Checks one complete, unmasked control frame (opcode 8-15) and gives Ping, Pong or Close.
// Failures, in this order: FIN clear or 126+ payload bytes -> InvalidControlFrame;
// a close payload of 1 byte -> TruncatedClosePayload; an invalid close code ->
// InvalidCloseCode; a reason that is not UTF-8 -> InvalidUtf8 (answered 1002, like every
// other broken close frame); opcodes 11-15 ->
// UnsupportedControlOpcode.
std::expected<DecodedFrame, ProtocolFailure> decode_control_frame(std::uint8_t opcode, bool fin,
                                                                  Bytes payload);

}  // namespace velmor::websocket
