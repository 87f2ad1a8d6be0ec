#pragma once
// HTTP/2 framing basics (RFC 9113 §4 and §6): error codes, frame types and flags, the
// 9-byte frame header and a received frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velmor::frame {

// RFC 9113 §7. Any u32 is representable: a peer's RST_STREAM or GOAWAY code is kept as
// received (static_cast from the wire value). Defined with the error kinds that carry it.
using ErrorCode = H2ErrorCode;

// The code as a decimal number ("8" for CANCEL).
std::string to_string(ErrorCode code);

// RFC 9113 §6. Types above CONTINUATION are read like any other and ignored by the caller.
enum class FrameType : std::uint8_t {
    DATA = 0x0,
    HEADERS = 0x1,
    PRIORITY = 0x2,
    RST_STREAM = 0x3,
    SETTINGS = 0x4,
    PUSH_PROMISE = 0x5,
    PING = 0x6,
    GOAWAY = 0x7,
    WINDOW_UPDATE = 0x8,
    CONTINUATION = 0x9,
};

namespace flags {
inline constexpr std::uint8_t kEndStream = 0x1;   // DATA, HEADERS
inline constexpr std::uint8_t kAck = 0x1;         // SETTINGS, PING
inline constexpr std::uint8_t kEndHeaders = 0x4;  // HEADERS, CONTINUATION
inline constexpr std::uint8_t kPadded = 0x8;      // DATA, HEADERS
inline constexpr std::uint8_t kPriority = 0x20;   // HEADERS
}  // namespace flags

// RFC 9113 §4.1.
inline constexpr std::size_t kFrameHeaderSize = 9;
// RFC 9113 §4.2: the largest length the 24-bit field can carry, and the smallest maximum a
// peer may announce (also the initial value of SETTINGS_MAX_FRAME_SIZE).
inline constexpr std::uint32_t kMaxFrameSizeLimit = (1u << 24) - 1;
inline constexpr std::uint32_t kMinMaxFrameSize = 1u << 14;
// RFC 9113 §6.9.1: the largest flow-control window.
inline constexpr std::uint32_t kMaxWindowSize = 0x7fffffffu;
inline constexpr std::uint32_t kStreamIdMask = 0x7fffffffu;

struct FrameHeader {
    std::size_t length = 0;
    std::uint32_t stream_id = 0;  // reserved bit cleared when read; written as given
    std::uint8_t type = 0;
    std::uint8_t flags = 0;

    bool is(FrameType t) const { return type == static_cast<std::uint8_t>(t); }
    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// The header fields of the first 9 bytes of `bytes` (which must hold at least 9).
FrameHeader decode_frame_header(std::span<const std::uint8_t> bytes);

// A received frame. The payload is exactly `header.length` bytes, padding and priority
// fields included, and shares the reader's buffer (no copy).
struct Frame {
    FrameHeader header;
    Bytes payload;

    bool is(FrameType t) const { return header.is(t); }
    bool has(std::uint8_t flag) const { return header.has(flag); }
    std::uint32_t stream_id() const { return header.stream_id; }
};

inline std::uint32_t read_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace velmor::frame
