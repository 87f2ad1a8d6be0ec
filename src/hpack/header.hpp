#pragma once
// A decoded HPACK header field: a regular field or one of the pseudo-headers, whose value
// has already passed its check (see Decoder).

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "http/request_head.hpp"

namespace velmor::hpack {

enum class HeaderKind : std::uint8_t {
    Field,      // a regular field: lower-case token name, value of HTAB / VCHAR / obs-text
    Authority,  // ":authority", UTF-8 value
    Method,     // ":method", a standard or extension method
    Scheme,     // ":scheme", UTF-8 value
    Path,       // ":path", UTF-8 value
    Protocol,   // ":protocol" (RFC 8441), UTF-8 value
    Status,     // ":status", three digits 100..999
};

// The name text of a pseudo-header kind, colon included ("" for Field).
std::string_view pseudo_header_name(HeaderKind kind);

// Copies share the byte buffers (no byte copy).
struct Header {
    HeaderKind kind = HeaderKind::Field;
    Bytes name;            // Field only
    Bytes value;           // every kind; for Method the method text, for Status the three digits
    RequestMethod method;  // Method only
    std::uint16_t status = 0;  // Status only
    // Set, with kind Field and the name and value as received, for a field that breaks the
    // field rules (a name that is not a lower-case token, an unknown pseudo-header, a
    // value with a forbidden byte) when the decoder reports such fields instead of failing.
    bool malformed = false;
    // Set when the name (a Field's) or the value is a slice of the block being decoded or
    // of the decoder's scratch rather than of a table entry or static storage. Such a slice
    // keeps its whole buffer alive (the connection's read buffer, a Huffman scratch): a
    // holder that keeps the field beyond the block copies those bytes out.
    bool name_in_block = false;
    bool value_in_block = false;

    std::string_view name_text() const {
        return kind == HeaderKind::Field ? name.view() : pseudo_header_name(kind);
    }
    // RFC 7541 §4.1: name length + value length + 32, a pseudo-header name counted with
    // its colon.
    std::size_t size() const { return name_text().size() + value.size() + 32; }
};

// RFC 9110 token characters without the upper-case letters: a valid HTTP/2 field name
// (RFC 9113 §8.2.1) and at least one byte.
bool is_valid_field_name(std::span<const std::uint8_t> name);
// HTAB, SP..'~' and 0x80..0xFF only (RFC 9110 §5.5 field-content, without CR, LF, NUL).
bool is_valid_field_value(std::span<const std::uint8_t> value);

}  // namespace velmor::hpack
