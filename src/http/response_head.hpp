#pragma once
// HTTP/1.1 response serialisation (RFC 9112 §4, §6, §7.1): status lines, header lines, the
// framing line and chunk-size lines, appended to a HeadBuffer. Nothing here writes, flushes
// or chooses the framing: the transports do. Appending never fails.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/head_buffer.hpp"
#include "http/payload.hpp"

namespace velmor::http {

// Fixed texts the transports send as they are.
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";
// The h2c upgrade answer up to its default header lines and final CR LF.
inline constexpr std::string_view kH2cSwitchingProtocolsHead =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n";
// The pieces of the WebSocket accept head before the accept key.
inline constexpr std::string_view kSwitchingProtocolsLine = "HTTP/1.1 101 Switching Protocols\r\n";
inline constexpr std::string_view kConnectionUpgradeLine = "Connection: Upgrade\r\n";
inline constexpr std::string_view kUpgradeWebsocketLine = "Upgrade: websocket\r\n";
inline constexpr std::string_view kWebsocketAcceptPrefix = "Sec-WebSocket-Accept: ";
// The last chunk of a body without trailers, and the last-chunk line when trailers follow.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kLastChunkLine = "0\r\n";
inline constexpr std::string_view kCrlf = "\r\n";

// How a response head announces its body.
struct ResponseFraming {
    enum class Kind : std::uint8_t {
        ContentLength,
        Chunked,
        // No framing line at all: 1xx, 204 and 304 answers without a declared length, and
        // HEAD answers that must not announce a chunked body (RFC 9110 §8.6, §9.3.2).
        None,
    };
    Kind kind = Kind::None;
    std::uint64_t length = 0;  // ContentLength only

    static ResponseFraming content_length(std::uint64_t n) { return {Kind::ContentLength, n}; }
    static ResponseFraming chunked() { return {Kind::Chunked, 0}; }
    static ResponseFraming none() { return {Kind::None, 0}; }
    // The framing of a head that states `length`, or none at all.
    static ResponseFraming stated(std::optional<std::uint64_t> length) {
        return length ? content_length(*length) : none();
    }
};

// The reason phrase of a status, or the empty text when the status has none.
std::string_view reason_phrase(std::uint16_t status);

// "HTTP/1.1 ", the status in decimal, SP, the reason phrase (possibly empty), CR LF.
void append_status_line(HeadBuffer& head, std::uint16_t status);
// ASCII digits, no sign, no leading zeros ("0" for zero).
void append_decimal(HeadBuffer& head, std::uint64_t value);
// "name: value" CR LF for every field in order, byte for byte, except the fields named
// exactly connection, content-length and transfer-encoding: the server writes those itself.
// Also writes trailer sections and the extra lines of 101 heads.
void append_header_lines(HeadBuffer& head, std::span<const ResponseHeader> headers);
// One field as append_header_lines writes it (nothing for those three names).
void append_header_line(HeadBuffer& head, std::span<const std::uint8_t> name,
                        std::span<const std::uint8_t> value);
// The header lines, the framing line, "Connection: close" when `close`, and the blank line
// that ends the head.
void append_response_headers(HeadBuffer& head, std::span<const ResponseHeader> headers, bool close,
                             ResponseFraming framing);
// What follows the header lines: the framing line, "Connection: close" when `close`, and
// the blank line that ends the head.
void append_head_end(HeadBuffer& head, bool close, ResponseFraming framing);

// A chunk-size line: the length in upper-case hexadecimal without leading zeros, CR LF.
class ChunkPrefix {
  public:
    // 16 hexadecimal digits of a 64-bit length and CR LF.
    static constexpr std::size_t kMaxSize = 18;

    std::span<const std::uint8_t> bytes() const { return std::span(scratch_).subspan(start_); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(scratch_.data()) + start_, kMaxSize - start_};
    }

  private:
    friend ChunkPrefix chunk_prefix(std::uint64_t n);
    std::array<std::uint8_t, kMaxSize> scratch_;
    std::uint8_t start_ = kMaxSize;
};

// The chunk-size line of a chunk of n bytes, built from the end of its scratch area.
ChunkPrefix chunk_prefix(std::uint64_t n);

}  // namespace velmor::http
