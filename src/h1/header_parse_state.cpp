/*
 * Turns header lines, one call per line, into stored name and value pairs while recording what
 * framing, Host and upgrade handling read later. push_header splits the line, resolves its name,
 * applies the rule for that name and only then appends, so a refused field never enters the list.
 * What earlier lines recorded decides whether a later one is accepted, so each head needs a fresh
 * state.
 */
#include "h1/header_parse_state.hpp"

#include <array>

#include "h1/header_line.hpp"
#include "h1/http2_settings.hpp"

namespace velmor::h1 {

namespace {

// The longest known request header name (sec-websocket-extensions).
constexpr std::size_t kLongestKnownName = 24;

bool has_upper(ByteSpan name) {
    for (auto c : name) {
        if (c >= 'A' && c <= 'Z') {
            return true;
        }
    }
    return false;
}

std::uint8_t to_lower(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

// The stored name of a field: its known kind, or its lower-case bytes (a slice of the head
// when it had no upper-case letter, else a folded copy).
RequestHeaderName classify_name(const Bytes& head, ByteSpan name) {
    if (!has_upper(name)) {
        auto known = classify_request_header_name(name);
        if (known != KnownRequestHeaderName::Unknown) {
            return {known, {}};
        }
        return {KnownRequestHeaderName::Unknown, head.slice_ref(name)};
    }
    // A longer name cannot be a known one and skips the lookup. If a longer known name were added
    // without raising the constant, its mixed-case spelling would be stored as Unknown. The array
    // starts uninitialised; only its first name.size() bytes are written and read.
    if (name.size() <= kLongestKnownName) {
        std::array<std::uint8_t, kLongestKnownName> folded;
        for (std::size_t i = 0; i < name.size(); ++i) {
            folded[i] = to_lower(name[i]);
        }
        auto known = classify_request_header_name(std::span(folded).first(name.size()));
        if (known != KnownRequestHeaderName::Unknown) {
            return {known, {}};
        }
    }
    BytesMut lowered(name.size());
    for (auto c : name) {
        lowered.push_back(to_lower(c));
    }
    return {KnownRequestHeaderName::Unknown, lowered.split()};
}

// Content-Length and Transfer-Encoding decide where the body ends, so their values may be
// padded with SP and HT only (RFC 9110 §5.6.3 OWS); a CR, LF or FF left at either end would
// be trimmed by the general rule and read as a valid value, which a peer may read otherwise.
bool padded_with_ows_only(const HeaderLineParts& parts) {
    ByteSpan raw = parts.raw_value;
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && (raw[begin] == ' ' || raw[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (raw[end - 1] == ' ' || raw[end - 1] == '\t')) {
        --end;
    }
    // This trim strips no more than the general one, so equal lengths mean equal bytes. A raw "
    // 5\r" leaves "5\r" here, two bytes against the one of "5", and is refused; " 5\t" leaves one
    // byte and passes.
    return end - begin == parts.value.size();
}

}  // namespace

VoidResult HeaderParseState::push_header(const Bytes& head, ByteSpan line) {
    auto parts = parse_header_line(line);
    if (!parts) {
        return fail(parts.error());
    }
    RequestHeaderName name = classify_name(head, parts->name);
    Bytes value = head.slice_ref(parts->value);

    using K = KnownRequestHeaderName;
    if (name.known != K::Unknown) {
        // The position this field takes once appended, as nothing before the final push_back
        // changes the list. meta receives it before the field's own rule runs, so a state that
        // returned an error must not be used further.
        const std::size_t index = headers.size();
        meta.observe_known_header(name.known, value, index);
        switch (name.known) {
            case K::Host:
                if (host_index) {
                    return fail(Http1ErrorKind::AuthorityConflictsWithHost);
                }
                host_index = index;
                break;
            case K::Connection: {
                auto tokens = parse_connection_header_tokens(value.span());
                // Flags are only ever raised, so several Connection fields add up: "close" in one
                // and "upgrade" in the next leave both set.
                connection_close = connection_close || tokens.close;
                connection_upgrade = connection_upgrade || tokens.upgrade;
                connection_http2_settings = connection_http2_settings || tokens.http2_settings;
                break;
            }
            case K::Upgrade:
                // The whole value is compared, so a list such as "h2c, websocket" raises neither
                // flag.
                if (ascii_equal_ignore_case(value.span(), "h2c")) {
                    upgrade_h2c = true;
                } else if (ascii_equal_ignore_case(value.span(), "websocket")) {
                    upgrade_websocket = true;
                }
                break;
            case K::Te:
                if (header_contains_token(value.span())) {
                    te_trailers = true;
                }
                break;
            case K::ContentLength: {
                if (body_framing.kind == BodyFraming::Kind::Chunked ||
                    !padded_with_ows_only(*parts)) {
                    return fail(Http1ErrorKind::InvalidContentLength);
                }
                auto n = parse_content_length_header(value.span());
                // A repeat with the same number is accepted: 5 then 5 passes and both fields are
                // stored, while 5 then 6 fails.
                if (!n || (meta.content_length && *meta.content_length != *n)) {
                    return fail(Http1ErrorKind::InvalidContentLength);
                }
                meta.content_length = *n;
                // A length of 0 leaves the framing at none, so the Transfer-Encoding case tests
                // meta.content_length as well; the framing alone would not show that a
                // Content-Length had been seen.
                body_framing = *n > 0 ? BodyFraming::content_length(*n) : BodyFraming::none();
                break;
            }
            case K::TransferEncoding:
                // RFC 9112 §6.1, §6.3: only "chunked" alone is understood, and together
                // with a Content-Length the framing would be ambiguous.
                if (body_framing.kind == BodyFraming::Kind::Chunked || meta.content_length ||
                    !padded_with_ows_only(*parts) || !header_is_single_token(value.span())) {
                    return fail(Http1ErrorKind::MalformedHeaderLine);
                }
                body_framing = BodyFraming::chunked();
                break;
            case K::Expect:
                expect_continue = ascii_equal_ignore_case(value.span(), "100-continue");
                break;
            case K::Http2Settings:
                // Later fields of this name are stored without being decoded, so a malformed
                // repeat does not fail the head.
                if (!http2_settings) {
                    auto settings = parse_http2_settings(value.span());
                    if (!settings) {
                        return fail(std::move(settings.error()));
                    }
                    http2_settings = *settings;
                }
                break;
            // These kinds have no rule here. With no default label, a compiler's
            // unhandled-enumerator warning can point out a kind added later.
            case K::ProxyConnection:
            case K::KeepAlive:
            case K::Forwarded:
            case K::XForwardedFor:
            case K::XForwardedProto:
            case K::XForwardedHost:
            case K::XForwardedPort:
            case K::XForwardedPrefix:
            case K::SecWebSocketVersion:
            case K::SecWebSocketKey:
            case K::SecWebSocketProtocol:
            case K::SecWebSocketExtensions:
            case K::Unknown:
                break;
        }
    }
    headers.push_back(RequestHeader{std::move(name), std::move(value)});
    return {};
}

}  // namespace velmor::h1
