#pragma once
// The one parsed form of a request head, produced by the HTTP/1.1 parser and the HTTP/2
// request decoder and read by every later stage (request context, scope, access log,
// WebSocket session). Header names the server interprets are classified once at parse
// time; the facts later stages need are collected in RequestHeaderMeta while parsing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
#include "common/bytes.hpp"
#include "common/home_pool.hpp"
#include "common/utf8.hpp"

namespace velmor {

enum class KnownRequestHeaderName : std::uint8_t {
    Host = 0,
    Connection = 1,
    ProxyConnection = 2,
    KeepAlive = 3,
    Upgrade = 4,
    Te = 5,
    ContentLength = 6,
    TransferEncoding = 7,
    Expect = 8,
    Http2Settings = 9,
    Forwarded = 10,
    XForwardedFor = 11,
    XForwardedProto = 12,
    XForwardedHost = 13,
    XForwardedPort = 14,
    XForwardedPrefix = 15,
    SecWebSocketVersion = 16,
    SecWebSocketKey = 17,
    SecWebSocketProtocol = 18,
    SecWebSocketExtensions = 19,
    Unknown = 20,
};

// Exact, case-sensitive match of lower-case name bytes against the 20 known names.
KnownRequestHeaderName classify_request_header_name(std::span<const std::uint8_t> name);
inline KnownRequestHeaderName classify_request_header_name(std::string_view name) {
    return classify_request_header_name(
        std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}
// The lower-case text of a known name (empty for Unknown).
std::string_view known_header_text(KnownRequestHeaderName name);

// A header name: a known kind (its bytes are not kept), or the lower-case name bytes.
struct RequestHeaderName {
    KnownRequestHeaderName known = KnownRequestHeaderName::Unknown;
    Bytes other;  // set only when known == Unknown

    std::string_view text() const {
        return known == KnownRequestHeaderName::Unknown ? other.view() : known_header_text(known);
    }
};

struct RequestHeader {
    RequestHeaderName name;
    Bytes value;
};

// A request's header list. Made on the connection's network thread, and let go on the loop
// thread once the application's scope holds the fields (bridge/app_call.hpp): its memory
// goes back to the thread that made it.
using RequestHeaderList = std::vector<RequestHeader, HomeAllocator<RequestHeader>>;

// Facts recorded from known headers while a head is parsed.
struct RequestHeaderMeta {
    std::optional<std::uint64_t> content_length;
    std::optional<std::size_t> forwarded;
    std::optional<std::size_t> x_forwarded_for;
    std::optional<std::size_t> x_forwarded_proto;
    std::optional<std::size_t> x_forwarded_host;
    std::optional<std::size_t> x_forwarded_port;
    std::optional<std::size_t> x_forwarded_prefix;
    // The subprotocols the sec-websocket-protocol fields request (for_each_subprotocol),
    // counted, and their bytes together. The list itself is made only for a WebSocket
    // handshake the server takes up (requested_subprotocols), from the fields.
    std::size_t subprotocol_count = 0;
    std::size_t subprotocol_bytes = 0;
    bool permessage_deflate_offered = false;
    std::optional<std::array<std::uint8_t, 24>> websocket_key;
    bool duplicate_websocket_key = false;
    bool websocket_version_13 = false;

    // Records the facts of one header whose name is known; `index` is the position the
    // header is about to take in the head's header list. Names other than the forwarding
    // and WebSocket ones have no effect.
    void observe_known_header(KnownRequestHeaderName name, const Bytes& value, std::size_t index);
};

enum class MethodKind : std::uint8_t {
    Options,
    Get,
    Post,
    Put,
    Delete,
    Head,
    Trace,
    Connect,
    Patch,
    Extension,
};

struct RequestMethod {
    MethodKind kind = MethodKind::Get;
    Bytes extension;  // the token text of an extension method

    // A standard name (exact, case-sensitive) or an extension method for any other
    // non-empty token; nullopt for an empty text or one with a non-token byte.
    static std::optional<RequestMethod> parse(const Bytes& text) {
        return parse_in(text, text.span());
    }
    // The same for `text`, which lies inside `owner`: an extension method's text is a
    // slice of `owner`, and a standard one takes no reference on it.
    static std::optional<RequestMethod> parse_in(const Bytes& owner,
                                                 std::span<const std::uint8_t> text);
    std::string_view text() const;
    bool is(MethodKind k) const { return kind == k; }
};

enum class HttpVersion : std::uint8_t { Http11, Http2 };

// The request target: Origin (scheme, path-and-query) for every ordinary request, or an
// HTTP/2 extended CONNECT (protocol with optional authority, scheme and path).
struct RequestTarget {
    bool extended_connect = false;
    Bytes protocol;                  // extended CONNECT only, valid UTF-8
    std::optional<Bytes> authority;  // extended CONNECT only
    std::optional<Bytes> scheme;     // Origin: always present
    std::optional<Bytes> path;       // Origin: the path-and-query, always present

    static RequestTarget origin(Bytes scheme, Bytes path_and_query) {
        RequestTarget t;
        t.scheme = std::move(scheme);
        t.path = std::move(path_and_query);
        return t;
    }
    // Absent parts read as the empty text.
    std::string_view scheme_text() const { return scheme ? scheme->view() : std::string_view{}; }
    Bytes path_and_query() const { return path ? *path : Bytes{}; }
};

struct RequestHead {
    RequestHeaderMeta meta;
    bool trailers_allowed = false;
    // Read while the request is made (proxy headers, the WebSocket handshake); the
    // application's start takes it for the scope, which leaves it empty.
    RequestHeaderList headers;
    RequestMethod method;
    RequestTarget target;
    HttpVersion version = HttpVersion::Http11;

    // The value of the header at `index` (as recorded in meta).
    const Bytes& header_value(std::size_t index) const { return headers[index].value; }
};

// The subprotocols the head's sec-websocket-protocol fields request, in request order, each
// a slice of its field's value.
std::vector<Bytes> requested_subprotocols(const RequestHead& head);

// The subprotocols of one sec-websocket-protocol value, each handed to `fn(item)` (a span of
// `value`) in order: the value split at every "," (no quoting), each item trimmed of ASCII
// whitespace, empty items dropped; none when the value is not UTF-8.
template <class Fn>
void for_each_subprotocol(const Bytes& value, Fn&& fn) {
    if (!is_valid_utf8(value.span())) {
        return;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = start;
        while (end < value.size() && value[end] != ',') {
            ++end;
        }
        auto item = trim_ascii_whitespace(value.span().subspan(start, end - start));
        if (!item.empty()) {
            fn(item);
        }
        start = end + 1;
    }
}

}  // namespace velmor
