/*
 * Turns outgoing messages and close requests into server frames, checks incoming control frames,
 * and maps each protocol failure to a close code and an error. The encoders build on one another:
 * a whole frame is a header followed by the payload, and nothing is masked because a server sends
 * its frames in clear. Control payloads arrive here complete and already unmasked by the codec.
 * Nothing is kept between calls; results go into the caller's buffer or the return value.
 */
#include "websocket/codec/frame.hpp"

#include "common/utf8.hpp"

namespace velmor::websocket {

std::uint16_t ProtocolFailure::close_code() const {
    switch (kind) {
        case WebSocketProtocolError::MessageOverLimit:
            return close_code::kMessageTooBig;
        case WebSocketProtocolError::FrameFlood:
            return close_code::kPolicyViolation;
        case WebSocketProtocolError::InvalidUtf8:
            // The same failure has two codes: bad text in a message is an invalid payload, while a
            // bad reason inside a close frame is a protocol error. decode_control_frame sets the
            // flag that tells them apart.
            return in_close_reason ? close_code::kProtocolError : close_code::kInvalidPayload;
        case WebSocketProtocolError::NonCanonical16BitLength:
        case WebSocketProtocolError::Reserved64BitHighBit:
        case WebSocketProtocolError::FrameTooLarge:
        case WebSocketProtocolError::NonCanonical64BitLength:
        case WebSocketProtocolError::ExtensionsNotNegotiated:
        case WebSocketProtocolError::InvalidDeflatePayload:
        case WebSocketProtocolError::ContinuationWithRsv1:
        case WebSocketProtocolError::ControlWithRsv1:
        case WebSocketProtocolError::UnmaskedClientFrame:
        case WebSocketProtocolError::UnsupportedOpcode:
        case WebSocketProtocolError::NewDataFrameInFragmentedMessage:
        case WebSocketProtocolError::UnexpectedContinuation:
        case WebSocketProtocolError::InvalidControlFrame:
        case WebSocketProtocolError::TruncatedClosePayload:
        case WebSocketProtocolError::InvalidCloseCode:
        case WebSocketProtocolError::UnsupportedControlOpcode:
            return close_code::kProtocolError;
    }
    // The switch has no default, so a compiler can warn when a new kind is not listed; this return
    // covers a value outside the enumerators.
    return close_code::kProtocolError;
}

WebSocketError ProtocolFailure::to_error() const {
    if (kind == WebSocketProtocolError::InvalidUtf8) {
        return WebSocketError::invalid_utf8(utf8);
    }
    return WebSocketError::protocol_error(kind);
}

namespace {

// The frame header for a payload of `length` bytes: up to 125 in the second byte, up to
// 65535 as 126 and 2 bytes, above as 127 and 8 bytes, big-endian (RFC 6455 §5.2).
void write_header(std::uint8_t first, std::uint64_t length, BytesMut& out) {
    out.push_back(first);
    // The bound is 125 for data frames too, since 126 and 127 in the length byte announce a longer
    // field. A length of 300 is written as 126, 0x01, 0x2C.
    if (length <= kMaxControlPayload) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
    }
}

// The longest header of a server frame: no mask key.
constexpr std::size_t kMaxServerHeader = 10;

}  // namespace

void encode_frame_into(Opcode opcode, std::span<const std::uint8_t> payload, bool compressed,
                       BytesMut& out) {
    out.clear();
    append_frame(opcode, payload, compressed, out);
}

void append_frame_header(Opcode opcode, std::uint64_t length, bool compressed, BytesMut& out) {
    // FIN is set on every frame, so each one carries a whole message and no continuation follows.
    // Text starts with 0x81, or 0xC1 when compressed.
    std::uint8_t first = kFinBit | static_cast<std::uint8_t>(opcode);
    if (compressed) {
        first |= kRsv1Bit;
    }
    write_header(first, length, out);
}

void append_frame(Opcode opcode, std::span<const std::uint8_t> payload, bool compressed,
                  BytesMut& out) {
    out.reserve(payload.size() + kMaxServerHeader);
    append_frame_header(opcode, payload.size(), compressed, out);
    out.append(payload);
}

VoidResult encode_close_frame_into(std::uint16_t code, std::span<const std::uint8_t> reason,
                                   BytesMut& out) {
    // Both checks come before the clear, so a refused close leaves the contents of `out` as they
    // were.
    if (!is_valid_close_code(code)) {
        return fail(WebSocketError::of(WebSocketErrorKind::InvalidCloseCode));
    }
    if (reason.size() > kMaxCloseReason) {
        return fail(WebSocketError::of(WebSocketErrorKind::CloseReasonTooLong));
    }
    out.clear();
    // Two header bytes and two code bytes precede the reason.
    out.reserve(4 + reason.size());
    out.push_back(kFinBit | static_cast<std::uint8_t>(Opcode::Close));
    // The length counts the code as well: a 10-byte reason gives 12.
    out.push_back(static_cast<std::uint8_t>(2 + reason.size()));
    out.push_back(static_cast<std::uint8_t>(code >> 8));
    out.push_back(static_cast<std::uint8_t>(code));
    out.append(reason);
    return {};
}

std::expected<DecodedFrame, ProtocolFailure> decode_control_frame(std::uint8_t opcode, bool fin,
                                                                  Bytes payload) {
    // RFC 6455 §5.5: every control frame, known or not, is final and short.
    if (!fin || payload.size() > kMaxControlPayload) {
        return protocol_failure(WebSocketProtocolError::InvalidControlFrame);
    }
    switch (opcode) {
        case static_cast<std::uint8_t>(Opcode::Ping):
            return PingFrame{std::move(payload)};
        case static_cast<std::uint8_t>(Opcode::Pong):
            // The payload of a pong is dropped, whereas a ping keeps its own for the reply.
            return PongFrame{};
        case static_cast<std::uint8_t>(Opcode::Close): {
            if (payload.empty()) {
                // A close without a body is legal; this code reports that none was given and is
                // never sent in a frame.
                return CloseFrame{close_code::kNoStatus, Bytes{}};
            }
            if (payload.size() == 1) {
                return protocol_failure(WebSocketProtocolError::TruncatedClosePayload);
            }
            // Big-endian: 0x03, 0xE8 gives 1000. The size checks above guarantee both bytes.
            auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
            if (!is_valid_close_code(code)) {
                return protocol_failure(WebSocketProtocolError::InvalidCloseCode);
            }
            // RFC 6455 §5.5.1: the reason is UTF-8 text.
            Bytes reason = payload.slice_from(2);
            if (auto bad = check_utf8(reason.span())) {
                return std::unexpected(
                    ProtocolFailure{WebSocketProtocolError::InvalidUtf8, *bad, true});
            }
            return CloseFrame{code, std::move(reason)};
        }
        default:
            // Reserved control opcodes end here, but a fragmented or overlong one has already
            // failed as InvalidControlFrame.
            return protocol_failure(WebSocketProtocolError::UnsupportedControlOpcode);
    }
}

}  // namespace velmor::websocket
