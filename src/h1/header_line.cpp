#include "h1/header_line.hpp"

#include <algorithm>

#include "http/request_head.hpp"

namespace velmor::h1 {

std::expected<HeaderLineParts, Http1ErrorKind> parse_header_line(ByteSpan line) {
    auto colon = std::find(line.begin(), line.end(), std::uint8_t{':'});
    if (colon == line.end()) {
        return std::unexpected(Http1ErrorKind::MalformedHeaderLine);
    }
    ByteSpan name = line.first(static_cast<std::size_t>(colon - line.begin()));
    ByteSpan raw_value = line.subspan(name.size() + 1);
    if (!name.empty() && (is_ascii_whitespace(name.front()) || is_ascii_whitespace(name.back()))) {
        return std::unexpected(Http1ErrorKind::MalformedHeaderLine);
    }
    ByteSpan value = trim_ascii_whitespace(raw_value);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        return std::unexpected(Http1ErrorKind::InvalidHeaderName);
    }
    if (!std::all_of(value.begin(), value.end(), is_field_value_byte)) {
        return std::unexpected(Http1ErrorKind::InvalidHeaderValue);
    }
    return HeaderLineParts{name, value, raw_value};
}

}  // namespace velmor::h1
