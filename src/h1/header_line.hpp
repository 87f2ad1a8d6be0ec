#pragma once
// The syntax of one HTTP/1.1 field line (RFC 9112 §5): a token name, a colon, a value with
// optional whitespace around it. Shared by request heads and chunked trailer sections.

#include <cstdint>
#include <expected>

#include "common/error.hpp"
#include "http/header_values.hpp"

namespace velmor::h1 {

struct HeaderLineParts {
    ByteSpan name;       // a non-empty token, as written (any letter case)
    ByteSpan value;      // trimmed of ASCII whitespace; may be empty
    ByteSpan raw_value;  // everything after the colon, untrimmed
};

// Splits `line` (without its line end) at its first colon and checks it, in this order:
// no colon, or a name that begins or ends with ASCII whitespace (whitespace before the
// colon, an obsolete folded line; RFC 9112 §5.1, §5.2) → MalformedHeaderLine; an empty
// name or a non-token byte in it → InvalidHeaderName; a control byte or DEL in the trimmed
// value → InvalidHeaderValue.
std::expected<HeaderLineParts, Http1ErrorKind> parse_header_line(ByteSpan line);

}  // namespace velmor::h1
