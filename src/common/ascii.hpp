#pragma once
// Small ASCII and byte helpers shared by the parsers, the configuration and the PROXY
// header reader. None of them allocates or fails loudly: a value that does not fit reads
// as absent or false and the caller decides.
//
// ASCII whitespace here is SP, HT, LF, FF and CR (never VT).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace velmor {

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteSpan s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// The offset of the first `byte` in `bytes`, or bytes.size() when there is none. Through
// memchr: the head parser looks for line ends, colons and spaces in every request.
inline std::size_t find_byte(ByteSpan bytes, std::uint8_t byte) {
    if (bytes.empty()) {
        return 0;
    }
    const void* found = std::memchr(bytes.data(), byte, bytes.size());
    return found == nullptr
               ? bytes.size()
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
}

inline bool is_ascii_whitespace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
ByteSpan trim_ascii_whitespace(ByteSpan value);
inline std::string_view trim_ascii_whitespace(std::string_view value) {
    return as_text(trim_ascii_whitespace(as_bytes(value)));
}
bool ascii_equal_ignore_case(ByteSpan a, std::string_view b);
inline bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    return ascii_equal_ignore_case(as_bytes(a), b);
}

// 1 to 16 ASCII digits with a value of at most 65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view text);

namespace detail {
inline constexpr auto kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();
}  // namespace detail

// RFC 9110 tchar. Inline: header names are checked a byte at a time on every request.
inline bool is_token_char(std::uint8_t c) {
    return detail::kTokenChars[c];
}

namespace detail {
inline constexpr auto kLowerTokenChars = [] {
    std::array<bool, 256> t = kTokenChars;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = false;
    return t;
}();
}  // namespace detail

// RFC 9110 tchar other than the upper-case letters: the bytes of a header name we send
// (HTTP/1.1 responses, HTTP/2 fields, configured headers) and HTTP/2 accepts.
inline bool is_lower_token_char(std::uint8_t c) {
    return detail::kLowerTokenChars[c];
}

// A byte a field value may hold: HT, or neither a control byte nor DEL.
inline bool is_field_value_byte(std::uint8_t c) {
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

}  // namespace velmor
