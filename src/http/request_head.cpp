/*
 * Turns raw request-head bytes into the classified form later stages read. Header names become
 * enum values by a length switch and one byte compare. The values of known headers are then folded
 * into `RequestHeaderMeta`, which keeps positions, counts and flags. `requested_subprotocols`
 * later walks the stored headers again with the same splitter that did the counting, so its list
 * agrees with the counts only if the fields were observed first. Method parsing follows the same
 * pattern: a table of standard names indexed by enum value, with a slice of the input kept for
 * other tokens.
 */
#include "http/request_head.hpp"

#include <cstring>

#include "common/utf8.hpp"
#include "http/header_values.hpp"

namespace velmor {

namespace {

// Indexed by the numeric value of `KnownRequestHeaderName`, so the order here must match the
// enum's. `Unknown` is 20, one past the last entry, and must never be used as an index.
constexpr std::array<std::string_view, 20> kKnownNames = {
    "host",
    "connection",
    "proxy-connection",
    "keep-alive",
    "upgrade",
    "te",
    "content-length",
    "transfer-encoding",
    "expect",
    "http2-settings",
    "forwarded",
    "x-forwarded-for",
    "x-forwarded-proto",
    "x-forwarded-host",
    "x-forwarded-port",
    "x-forwarded-prefix",
    "sec-websocket-version",
    "sec-websocket-key",
    "sec-websocket-protocol",
    "sec-websocket-extensions",
};

using K = KnownRequestHeaderName;

// Compares exactly `text.size()` bytes and does not look at the length of `name`. The caller must
// already have matched the lengths, or a shorter `name` would be read past its end.
bool eq(std::span<const std::uint8_t> name, K k) {
    auto text = kKnownNames[static_cast<std::size_t>(k)];
    return std::memcmp(name.data(), text.data(), text.size()) == 0;
}

}  // namespace

KnownRequestHeaderName classify_request_header_name(std::span<const std::uint8_t> name) {
    // Dispatch on the length, then compare the few candidates of that length.
    switch (name.size()) {
        case 2:
            return eq(name, K::Te) ? K::Te : K::Unknown;
        case 4:
            return eq(name, K::Host) ? K::Host : K::Unknown;
        case 6:
            return eq(name, K::Expect) ? K::Expect : K::Unknown;
        case 7:
            return eq(name, K::Upgrade) ? K::Upgrade : K::Unknown;
        case 9:
            return eq(name, K::Forwarded) ? K::Forwarded : K::Unknown;
        case 10:
            // Two known names have ten bytes, and the first byte picks the only one that can
            // match. The full compare still decides: a ten-byte name starting with "c" other than
            // "connection" is `Unknown`.
            if (name[0] == 'c') {
                return eq(name, K::Connection) ? K::Connection : K::Unknown;
            }
            return eq(name, K::KeepAlive) ? K::KeepAlive : K::Unknown;
        case 14:
            if (name[0] == 'c') {
                return eq(name, K::ContentLength) ? K::ContentLength : K::Unknown;
            }
            return eq(name, K::Http2Settings) ? K::Http2Settings : K::Unknown;
        case 15:
            return eq(name, K::XForwardedFor) ? K::XForwardedFor : K::Unknown;
        case 16:
            if (name[0] == 'p') {
                return eq(name, K::ProxyConnection) ? K::ProxyConnection : K::Unknown;
            }
            // The two forwarding names of this length differ only in their last four bytes, so the
            // first byte cannot separate them and both are compared.
            if (eq(name, K::XForwardedHost)) {
                return K::XForwardedHost;
            }
            return eq(name, K::XForwardedPort) ? K::XForwardedPort : K::Unknown;
        case 17:
            if (name[0] == 't') {
                return eq(name, K::TransferEncoding) ? K::TransferEncoding : K::Unknown;
            }
            if (name[0] == 'x') {
                return eq(name, K::XForwardedProto) ? K::XForwardedProto : K::Unknown;
            }
            return eq(name, K::SecWebSocketKey) ? K::SecWebSocketKey : K::Unknown;
        case 18:
            return eq(name, K::XForwardedPrefix) ? K::XForwardedPrefix : K::Unknown;
        case 21:
            return eq(name, K::SecWebSocketVersion) ? K::SecWebSocketVersion : K::Unknown;
        case 22:
            return eq(name, K::SecWebSocketProtocol) ? K::SecWebSocketProtocol : K::Unknown;
        case 24:
            return eq(name, K::SecWebSocketExtensions) ? K::SecWebSocketExtensions : K::Unknown;
        default:
            return K::Unknown;
    }
}

std::string_view known_header_text(KnownRequestHeaderName name) {
    if (name == K::Unknown) {
        return {};
    }
    return kKnownNames[static_cast<std::size_t>(name)];
}

namespace {

bool is_base64_char(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Checks the shape only, without decoding: 16 bytes in base64 give 22 alphabet characters followed
// by two "=", 24 in all.
bool looks_like_websocket_key(const Bytes& value) {
    if (value.size() != 24 || value[22] != '=' || value[23] != '=') {
        return false;
    }
    for (std::size_t i = 0; i < 22; ++i) {
        if (!is_base64_char(value[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The forwarding cases store a position rather than the value, and a repeated field overwrites it,
// so the last one wins. The subprotocol totals instead add up over repeated fields.
void RequestHeaderMeta::observe_known_header(KnownRequestHeaderName name, const Bytes& value,
                                             std::size_t index) {
    switch (name) {
        case K::Forwarded:
            forwarded = index;
            return;
        case K::XForwardedFor:
            x_forwarded_for = index;
            return;
        case K::XForwardedProto:
            x_forwarded_proto = index;
            return;
        case K::XForwardedHost:
            x_forwarded_host = index;
            return;
        case K::XForwardedPort:
            x_forwarded_port = index;
            return;
        case K::XForwardedPrefix:
            x_forwarded_prefix = index;
            return;
        case K::SecWebSocketVersion:
            if (value == std::string_view("13")) {
                websocket_version_13 = true;
            }
            return;
        case K::SecWebSocketKey:
            // Once a key is stored, a further field only raises the flag; the first key stays.
            if (websocket_key.has_value()) {
                duplicate_websocket_key = true;
            } else if (looks_like_websocket_key(value)) {
                std::array<std::uint8_t, 24> key{};
                std::memcpy(key.data(), value.data(), 24);
                websocket_key = key;
            }
            return;
        case K::SecWebSocketProtocol:
            // Counted only: a list of thousands of items costs nothing until a handshake
            // with no more than the server takes asks for it.
            for_each_subprotocol(value, [this](std::span<const std::uint8_t> item) {
                ++subprotocol_count;
                subprotocol_bytes += item.size();
            });
            return;
        case K::SecWebSocketExtensions: {
            auto rest = value.span();
            // Takes one comma-separated offer per round and compares its name, the part before any
            // ";". For "a, permessage-deflate; x=1" the first round sees "a"; in the second,
            // `semi` stops at 18 and the name matches.
            while (true) {
                std::size_t comma = 0;
                while (comma < rest.size() && rest[comma] != ',') {
                    ++comma;
                }
                auto item = trim_ascii_whitespace(rest.first(comma));
                std::size_t semi = 0;
                while (semi < item.size() && item[semi] != ';') {
                    ++semi;
                }
                if (ascii_equal_ignore_case(trim_ascii_whitespace(item.first(semi)),
                                            "permessage-deflate")) {
                    permessage_deflate_offered = true;
                }
                // Tested before `subspan`, since without a comma `comma + 1` would lie past the
                // end. A trailing comma leaves `rest` empty and costs one more round, whose empty
                // item matches nothing.
                if (comma >= rest.size()) {
                    break;
                }
                rest = rest.subspan(comma + 1);
            }
            return;
        }
        default:
            return;
    }
}

std::vector<Bytes> requested_subprotocols(const RequestHead& head) {
    std::vector<Bytes> items;
    // Sized from the count made at parse time, so the vector does not regrow while it is filled.
    items.reserve(head.meta.subprotocol_count);
    for (const RequestHeader& header : head.headers) {
        if (header.name.known == K::SecWebSocketProtocol) {
            for_each_subprotocol(header.value, [&](std::span<const std::uint8_t> item) {
                items.push_back(header.value.slice_ref(item));
            });
        }
    }
    return items;
}

namespace {
// Indexed by `MethodKind`, in the enum's order; `Extension` comes after the last entry and has no
// text here.
constexpr std::array<std::string_view, 9> kMethodNames = {
    "OPTIONS", "GET", "POST", "PUT", "DELETE", "HEAD", "TRACE", "CONNECT", "PATCH"};
}

std::optional<RequestMethod> RequestMethod::parse_in(const Bytes& owner,
                                                     std::span<const std::uint8_t> text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string_view name(reinterpret_cast<const char*>(text.data()), text.size());
    // The match is case-sensitive, so "GET" gives index 1, `MethodKind::Get`, while "get" falls
    // through to the token check and becomes an extension method.
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        if (name == kMethodNames[i]) {
            return RequestMethod{static_cast<MethodKind>(i), {}};
        }
    }
    for (auto c : text) {
        if (!is_token_char(c)) {
            return std::nullopt;
        }
    }
    return RequestMethod{MethodKind::Extension, owner.slice_ref(text)};
}

std::string_view RequestMethod::text() const {
    // Must come before the table lookup, because `Extension` would index past its end.
    if (kind == MethodKind::Extension) {
        return extension.view();
    }
    return kMethodNames[static_cast<std::size_t>(kind)];
}

}  // namespace velmor
