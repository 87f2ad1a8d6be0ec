#pragma once
// The accumulator of the header lines of one HTTP/1.1 request head: every rule about a
// single field line, the classification of its name, and the facts the rest of the server
// reads afterwards (framing, keep-alive, upgrade tokens, Expect, HTTP2-Settings).

#include <cstddef>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "h1/body_framing.hpp"
#include "http/header_values.hpp"
#include "http/peer_settings.hpp"
#include "http/request_head.hpp"

namespace velmor::h1 {

struct HeaderParseState {
    // Room for this many fields before the list grows; not from an RFC, it covers ordinary
    // requests.
    static constexpr std::size_t kInitialHeaderCapacity = 16;

    HeaderParseState() { headers.reserve(kInitialHeaderCapacity); }

    std::optional<std::size_t> host_index;
    RequestHeaderMeta meta;
    bool te_trailers = false;
    BodyFraming body_framing;
    std::optional<PeerSettingsUpdate> http2_settings;  // the first HTTP2-Settings field
    RequestHeaderList headers;
    std::size_t field_count = 0;  // kept by the head reader for limit_request_fields
    bool connection_close = false;
    bool connection_upgrade = false;
    bool connection_http2_settings = false;
    bool upgrade_websocket = false;
    bool upgrade_h2c = false;
    bool expect_continue = false;  // the last Expect field was exactly 100-continue

    // Takes one header line of `head` (`line` lies inside it, without its line end). On
    // success the (lower-case name, value) pair is appended, sharing `head`'s buffer unless
    // the name needed folding, and its facts recorded. Errors (nothing is appended):
    // - MalformedHeaderLine: no colon; whitespace at either end of the name; a
    //   Transfer-Encoding that is not exactly "chunked", is repeated or follows a
    //   Content-Length.
    // - InvalidHeaderName, InvalidHeaderValue: see parse_header_line.
    // - AuthorityConflictsWithHost: a second Host field.
    // - InvalidContentLength: unreadable, a repeat with another number, or after
    //   Transfer-Encoding.
    // - the errors of parse_http2_settings for the first HTTP2-Settings field.
    VoidResult push_header(const Bytes& head, ByteSpan line);
};

}  // namespace velmor::h1
