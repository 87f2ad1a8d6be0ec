#pragma once
// The request target of an HTTP/1.1 request (RFC 9112 §3.2): its form, what it contributes
// to the request's scheme and path, and its agreement with the Host field (RFC 9112 §3.2.2).

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "http/request_head.hpp"

namespace velmor::h1 {

struct TargetForm {
    enum class Kind : std::uint8_t {
        Asterisk,  // exactly "*"
        Origin,    // begins with "/": `path_and_query` is the target itself
        Uri,       // absolute-form or authority-form
    };
    Kind kind = Kind::Origin;
    bool has_scheme = false;  // Uri: absolute-form
    Bytes authority;          // Uri: possibly empty
    // Origin: the target. Uri: from the first "/" or "?" after the authority, with "/" put
    // before a bare query (RFC 9110 §4.2.3: an empty path means "/"); empty when the URI
    // has neither.
    Bytes path_and_query;
};

// Classifies `target` (a slice of the head), in this order:
// 1. "*" → Asterisk.
// 2. Begins with "/" → Origin; a control byte or DEL in it → InvalidRequestLine (bytes
//    that some peers take as line or field ends must not pass into the path).
// 3. Otherwise it must be valid UTF-8 (TargetNotUtf8) and parse as absolute-form or
//    authority-form (InvalidAbsoluteTarget). A scheme replaces `scheme` ("http" and "https"
//    in any letter case read as those texts). A non-empty authority must equal the Host
//    field's value up to ASCII case (AuthorityConflictsWithHost); without a Host field it
//    must hold only field-value bytes (InvalidAbsoluteAuthority) and is appended to
//    `headers` as a Host field (`host_index` stays as it was).
Result<TargetForm> parse_request_target(const Bytes& target, std::optional<std::size_t> host_index,
                                        RequestHeaderList& headers, Bytes& scheme);

}  // namespace velmor::h1
