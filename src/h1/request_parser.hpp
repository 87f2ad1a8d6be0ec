#pragma once
// Turns one complete HTTP/1.1 request head into the request the connection serves, the
// refusal it answers, or the error that ends the connection without an answer.

#include <cstdint>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "h1/body_framing.hpp"
#include "h1/head_limits.hpp"
#include "h1/request_kind.hpp"
#include "http/request_head.hpp"

namespace velmor::h1 {

struct ParsedRequest {
    RequestHead head;  // names, values and the origin-form path share the head's buffer
    bool connection_close = false;  // the Connection field carried close
    BodyFraming body_framing;
    RequestKind kind;
    bool expect_continue = false;  // the last Expect field was 100-continue
};

// A refusal the connection answers with a simple response (no extra headers, empty body,
// Connection: close) and then ends: 400, 414, 431 or 505.
struct HeadRefusal {
    std::uint16_t status = 400;
};

struct HeadParseOutcome {
    // "HTTP/1.1 100 Continue" CR LF CR LF (kContinueResponse) is due, written and flushed
    // before anything in `result` is acted on: the head has a body and asked for it with
    // Expect: 100-continue (RFC 9110 §10.1.1). A refusal or error decided from the target
    // still comes after it.
    bool send_continue = false;
    std::variant<ParsedRequest, HeadRefusal, VelmorError> result;

    ParsedRequest* request() { return std::get_if<ParsedRequest>(&result); }
    const HeadRefusal* refusal() const { return std::get_if<HeadRefusal>(&result); }
    const VelmorError* error() const { return std::get_if<VelmorError>(&result); }
};

// Parses `head` (as cut by HeadScanner: from its first byte through its CR LF CR LF). The
// head-size limit was the scanner's; the other limits apply here. Checks in this order,
// the first failing one deciding:
// 1. the request line longer than `limits.request_line` → 414; ended by a bare LF → 400;
// 2. fewer than two SPs → InvalidRequestLine, a bad method → InvalidMethod (no answer);
// 3. the version: another "HTTP/1." → 505, anything but "HTTP/1.1" → 400;
// 4. each header line in order: ended by a bare LF → 400; empty lines are skipped; one
//    line more than `limits.fields` or one longer than `limits.field_size` → 431; a line
//    HeaderParseState::push_header refuses → 400;
// 5. send_continue is set when due;
// 6. the target (parse_request_target): a Host conflict → 400, its other errors end the
//    connection; an origin-form or asterisk-form target without Host → 400; an origin-form
//    target that is not UTF-8 → TargetNotUtf8;
// 7. the RequestKind.
HeadParseOutcome parse_request_head(const Bytes& head, const HeadLimits& limits);

}  // namespace velmor::h1
