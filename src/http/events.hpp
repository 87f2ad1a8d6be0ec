#pragma once
// The HTTP messages an application hands to `send()`, after the ASGI reader has validated
// them: the only input of the response controller. Each variant owns what it carries
// (payloads, header lists, the pathsend path), so an event can move to a network thread.

#include <cstdint>
#include <string>
#include <variant>

#include "http/payload.hpp"

namespace velmor::http {

namespace http_outbound {

// "http.response.start". The status is passed on as the application sent it; header
// names and values are already validated (non-empty lower-case tokens, no control bytes
// but HT) and keep the application's order and duplicates.
struct Start {
    std::uint16_t status = 0;
    ResponseHeaders headers;
    bool trailers = false;
};

// "http.response.body". A missing "body" key arrives as an empty payload.
struct Body {
    PayloadBytes body;
    bool more_body = false;
};

// "http.response.pathsend": the path as the application gave it, not yet checked.
struct Pathsend {
    std::string path;
};

// "http.response.trailers".
struct Trailers {
    ResponseHeaders headers;
    bool more_trailers = false;
};

}  // namespace http_outbound

using HttpOutboundEvent = std::variant<http_outbound::Start, http_outbound::Body,
                                       http_outbound::Pathsend, http_outbound::Trailers>;

}  // namespace velmor::http
