/*
 * Cuts a request line into borrowed pieces and judges its version text separately, so a line can
 * split well and still be refused for its version.
 */
#include "h1/request_line.hpp"

#include <algorithm>

namespace velmor::h1 {

Result<ParsedRequestLine> parse_request_line(const Bytes& head, ByteSpan line) {
    // std::find rather than memchr: a method and a usual target are a few bytes long.
    auto first = std::find(line.begin(), line.end(), std::uint8_t{' '});
    if (first == line.end()) {
        return fail(Http1ErrorKind::InvalidRequestLine);
    }
    auto second = std::find(first + 1, line.end(), std::uint8_t{' '});
    if (second == line.end()) {
        return fail(Http1ErrorKind::InvalidRequestLine);
    }
    auto method_end = static_cast<std::size_t>(first - line.begin());
    auto target_end = static_cast<std::size_t>(second - line.begin());
    auto method = RequestMethod::parse_in(head, line.first(method_end));
    if (!method) {
        return fail(Http1ErrorKind::InvalidMethod);
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 bytes from 4 and the
    // version starts at 7. A third space stays in the version, which check_version then finds
    // Invalid.
    return ParsedRequestLine{
        std::move(*method),
        line.subspan(method_end + 1, target_end - method_end - 1),
        line.subspan(target_end + 1),
    };
}

VersionVerdict check_version(ByteSpan version) {
    std::string_view text = as_text(version);
    if (text == "HTTP/1.1") {
        return VersionVerdict::Http11;
    }
    // The exact match has to come first, since "HTTP/1.1" has this prefix too.
    if (text.starts_with("HTTP/1.")) {
        return VersionVerdict::Unsupported;
    }
    return VersionVerdict::Invalid;
}

}  // namespace velmor::h1
