/*
 * Trims, compares and parses text one byte at a time, with no regard to locale.
 */
#include "common/ascii.hpp"

namespace velmor {

ByteSpan trim_ascii_whitespace(ByteSpan value) {
    std::size_t begin = 0;
    std::size_t end = value.size();
    // If all bytes are whitespace, begin reaches end, the second loop doesn't run and the result
    // is empty.
    while (begin < end && is_ascii_whitespace(value[begin])) {
        ++begin;
    }
    while (end > begin && is_ascii_whitespace(value[end - 1])) {
        --end;
    }
    return value.subspan(begin, end - begin);
}

bool ascii_equal_ignore_case(ByteSpan a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = a[i];
        auto y = static_cast<std::uint8_t>(b[i]);
        // Only A to Z are folded, as in 65 + 32 = 97; other bytes must match exactly.
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<std::uint8_t>(x + 32);
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<std::uint8_t>(y + 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
    // Sixteen digits can't overflow 64 bits, so the range check can wait until the end. Leading
    // zeros count as digits: "00080" gives 80.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace velmor
