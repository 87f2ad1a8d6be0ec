// The PROXY mode text and the configured response header entries.

#include "config/server_config.hpp"

#include "common/ascii.hpp"
#include "config/unicode_white_space.hpp"

namespace velmor {

namespace {

// Decodes the UTF-8 sequence starting at text[i] into `cp` and returns its length, or 0 when
// the bytes there are not a well-formed sequence (such bytes never count as white space).
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) {
        return 0;
    }
    char32_t value = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinForLength[len]) {
        return 0;  // overlong
    }
    cp = value;
    return len;
}

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_white_space(std::string_view text) {
    char32_t cp = 0;
    while (!text.empty()) {
        const std::size_t len = decode_utf8_at(text, 0, cp);
        if (len == 0 || !unicode::is_white_space(cp)) {
            break;
        }
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t len = decode_utf8_at(text, start, cp);
        if (len != text.size() - start || !unicode::is_white_space(cp)) {
            break;
        }
        text.remove_suffix(len);
    }
    return text;
}

}  // namespace

std::expected<ProxyProtocolMode, ConfigError> parse_proxy_protocol(std::string_view text) {
    if (text == "off") {
        return ProxyProtocolMode::Off;
    }
    if (text == "v1") {
        return ProxyProtocolMode::V1;
    }
    if (text == "v2") {
        return ProxyProtocolMode::V2;
    }
    return std::unexpected(ConfigError::invalid_proxy_protocol(text));
}

std::expected<ConfiguredHeader, ConfigError> parse_response_header_entry(std::string_view entry) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(ConfigError::malformed_response_header(entry));
    }
    const std::string_view name = trim_unicode_white_space(entry.substr(0, colon));
    const std::string_view value = trim_unicode_white_space(entry.substr(colon + 1));
    if (name.empty()) {
        return std::unexpected(ConfigError::invalid_response_header_name(name));
    }
    for (char c : name) {
        if (!is_lower_token_char(static_cast<std::uint8_t>(c))) {
            return std::unexpected(ConfigError::invalid_response_header_name(name));
        }
    }
    for (char c : value) {
        if (!is_field_value_byte(static_cast<std::uint8_t>(c))) {
            return std::unexpected(ConfigError::invalid_response_header_value(name));
        }
    }
    return ConfiguredHeader{Bytes::copy_from(name), Bytes::copy_from(value)};
}

}  // namespace velmor
