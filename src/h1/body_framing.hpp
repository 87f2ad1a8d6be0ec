#pragma once
// How the body of an HTTP/1.1 request is delimited (RFC 9112 §6.3).

#include <cstdint>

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

}  // namespace velmor::h1
