#pragma once
// Small ASCII character helpers shared by the parsers.

#include <cstdint>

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

}  // namespace velmor
