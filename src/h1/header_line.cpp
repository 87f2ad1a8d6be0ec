#include "h1/header_line.hpp"

#include "http/payload.hpp"
#include "http/request_head.hpp"

namespace velmor::h1 {

std::expected<HeaderLineParts, Http1ErrorKind> parse_header_line(ByteSpan line) {
    const std::size_t colon = find_byte(line, ':');
    if (colon == line.size()) {
        return std::unexpected(Http1ErrorKind::MalformedHeaderLine);
    }
    ByteSpan name = line.first(colon);
    ByteSpan raw_value = line.subspan(name.size() + 1);
    if (!name.empty() && (is_ascii_whitespace(name.front()) || is_ascii_whitespace(name.back()))) {
        return std::unexpected(Http1ErrorKind::MalformedHeaderLine);
    }
    ByteSpan value = trim_ascii_whitespace(raw_value);
    // Plain loops: handed to std::all_of as function pointers, the byte checks were not
    // inlined and cost a call per byte.
    if (name.empty()) {
        return std::unexpected(Http1ErrorKind::InvalidHeaderName);
    }
    for (auto c : name) {
        if (!is_token_char(c)) {
            return std::unexpected(Http1ErrorKind::InvalidHeaderName);
        }
    }
    // The rule for a value is the one for the values we send, and so is its check, which
    // looks at eight bytes in one step: request values (a User-Agent, a cookie) run long.
    if (!is_valid_response_header_value(value)) {
        return std::unexpected(Http1ErrorKind::InvalidHeaderValue);
    }
    return HeaderLineParts{name, value, raw_value};
}

}  // namespace velmor::h1
