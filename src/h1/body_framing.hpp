#pragma once
// How the body of an HTTP/1.1 request is delimited (RFC 9112 §6.3).

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace velmor::h1 {

struct BodyFraming {
    enum class Kind : std::uint8_t {
        None,           // no body
        ContentLength,  // `length` bytes, always more than 0
        Chunked,        // Transfer-Encoding: chunked
    };
    Kind kind = Kind::None;
    std::uint64_t length = 0;

    static BodyFraming none() { return {Kind::None, 0}; }
    static BodyFraming content_length(std::uint64_t n) { return {Kind::ContentLength, n}; }
    static BodyFraming chunked() { return {Kind::Chunked, 0}; }
    bool has_body() const { return kind != Kind::None; }
    friend bool operator==(const BodyFraming&, const BodyFraming&) = default;
};

// A Content-Length body that already lies whole in the read buffer, cut from its front
// without copying; nullopt for any other framing or when bytes are still missing (the
// body is then streamed).
inline std::optional<Bytes> take_buffered_request_body(BodyFraming framing, BytesMut& buffer) {
    if (framing.kind != BodyFraming::Kind::ContentLength || buffer.size() < framing.length) {
        return std::nullopt;
    }
    return buffer.split_to(static_cast<std::size_t>(framing.length));
}

}  // namespace velmor::h1
