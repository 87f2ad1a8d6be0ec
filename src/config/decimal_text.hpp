#pragma once
// Decimal number texts of the configuration grammars. Each grammar decides which sign it
// allows; this reads only the digits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::config_detail {

// One or more ASCII digits and nothing else (leading zeros allowed), with a value of at
// most `max`; nullopt for an empty text, any other byte, or a larger value.
inline std::optional<std::uint64_t> parse_decimal_digits(std::string_view digits,
                                                         std::uint64_t max) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (max - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

// An optional single '+' followed by digits, as parse_decimal_digits.
inline std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return parse_decimal_digits(text, max);
}

}  // namespace velmor::config_detail
