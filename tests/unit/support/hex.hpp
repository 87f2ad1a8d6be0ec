#pragma once
// Hex text for test vectors: bytes from hex (blanks and line feeds ignored) and back.

#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace velmor::test {

inline std::string unhex(std::string_view hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') {
            continue;
        }
        const int v = hex_digit_value(static_cast<std::uint8_t>(c));
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace velmor::test
