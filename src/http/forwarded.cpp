/*
 * Works out which scheme, client, server and root path a request should report when it came
 * through a proxy. The connection supplies the starting values, and forwarding headers replace
 * them only if the connection is marked as trusted. Forwarded is tried first; the X-Forwarded
 * client, scheme, host and port headers count only when it is absent or abandoned, while the
 * prefix is applied in either case. The caller receives just the values that differ from the
 * connection and the configuration.
 */
#include "http/forwarded.hpp"

#include "common/utf8.hpp"
#include "http/header_values.hpp"

namespace velmor::http {

namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

ScopeServer server_value(const proxy::ServerAddr& addr) {
    switch (addr.kind) {
        case proxy::ServerAddr::Kind::Tcp:
            return {addr.host, addr.port};
        case proxy::ServerAddr::Kind::Unix:
            // A Unix socket has no port, so its path takes the place of the host and the port
            // stays unset.
            return {addr.host, std::nullopt};
    }
    return {};
}

ScopeServer server_value(const BindTarget& bind) {
    switch (bind.kind) {
        case BindTarget::Kind::Tcp:
            return {bind.host, bind.port};
        case BindTarget::Kind::Unix:
            return {bind.path, std::nullopt};
        case BindTarget::Kind::Fd:
            return {std::string(), std::nullopt};
    }
    return {};
}

// A forwarding header's value: its last occurrence, UTF-8, trimmed, non-empty.
std::optional<std::string_view> forwarding_value(const RequestHead& head,
                                                 std::optional<std::size_t> index) {
    if (!index || *index >= head.headers.size()) {
        return std::nullopt;
    }
    const Bytes& value = head.header_value(*index);
    // A value that fails this check is treated as if the header were absent, so the value resolved
    // so far stands.
    if (!is_valid_utf8(value.span())) {
        return std::nullopt;
    }
    const std::string_view trimmed = trim_ascii_whitespace(value.view());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unaltered.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

// The request's values as the headers resolve them.
struct Resolved {
    std::optional<ScopeClient> client;
    std::string scheme;
    ScopeServer server;
};

// A host from Forwarded "host" or X-Forwarded-Host: its explicit port, else the default
// port of the resolved scheme (RFC 9110 section 4.2), else the base server's port.
ScopeServer forwarded_host(const HostPort& host, std::string_view scheme, const ScopeServer& base) {
    // The base port survives only when the host names none and the scheme is not one of the four
    // below. A host without a port under "https" therefore gets 443 even if the connection came in
    // on 8000.
    ScopeServer server{std::string(host.host), base.port};
    if (host.port) {
        server.port = host.port;
    } else if (scheme == "http" || scheme == "ws") {
        server.port = kHttpPort;
    } else if (scheme == "https" || scheme == "wss") {
        server.port = kHttpsPort;
    }
    return server;
}

// RFC 7239, the last element only. Returns false when a pair without "=" abandons the
// header; `out` is then untouched.
bool apply_forwarded(std::string_view value, std::uint16_t client_port, const ScopeServer& base,
                     Resolved& out) {
    const std::string_view element = last_csv_token(value);
    std::optional<std::string_view> client;
    // The outer optional says whether a "host" pair was seen, the inner one whether it parsed. A
    // later invalid "host" thus cancels an earlier valid one, whereas an invalid "for" leaves the
    // earlier client in place.
    std::optional<std::optional<HostPort>> host;  // the last "host" pair, valid or not
    std::optional<std::string_view> proto;
    std::size_t pos = 0;
    while (true) {
        const std::size_t semicolon = element.find(';', pos);
        // Without a further semicolon the count is larger than what remains, and substr cuts it at
        // the end of the element.
        const std::string_view pair = element.substr(pos, semicolon - pos);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view key = trim_ascii_whitespace(pair.substr(0, equals));
        const std::string_view pair_value = normalize_forwarded_value(pair.substr(equals + 1));
        // An empty key skips the pair; unknown keys are ignored.
        if (ascii_equal_ignore_case(key, "for")) {
            if (auto parsed = parse_host_port(pair_value)) {
                client = parsed->host;  // its port is not used: the connection's port stays
            }
        } else if (ascii_equal_ignore_case(key, "host")) {
            host = parse_host_port(pair_value);
        } else if (ascii_equal_ignore_case(key, "proto")) {
            proto = pair_value;
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        pos = semicolon + 1;
    }
    // Nothing is written to `out` before this point, which is what keeps it unchanged when the
    // loop returns early.
    if (client) {
        out.client = ScopeClient{std::string(*client), client_port};
    }
    // The scheme must be settled before the host, because forwarded_host takes the default port
    // from out.scheme.
    if (proto) {
        out.scheme = ascii_lower(*proto);
    }
    if (host && *host) {
        out.server = forwarded_host(**host, out.scheme, base);
    }
    return true;
}

// X-Forwarded-For, walked from the right over the proxies `forwarded_allow_ips` trusts.
void apply_x_forwarded_for(std::string_view value, std::uint16_t client_port,
                           const std::vector<TrustedPeer>& trusted, Resolved& out) {
    // Holds the leftmost item reached so far. For "A, B, P" with P trusted and B not, the walk
    // passes P, stops at B and reports B; A is never looked at. If every item is trusted, the
    // leftmost non-empty one becomes the client.
    std::optional<std::string_view> candidate;
    std::size_t end = value.size();
    while (true) {
        // Searches strictly left of the previous comma. When that comma is at index 0, `end` is 0
        // and `end - 1` would wrap round, so this case is handled apart and ends the walk with an
        // empty item.
        const std::size_t comma = value.rfind(',', end == 0 ? 0 : end - 1);
        const bool first_item = comma == std::string_view::npos || end == 0;
        const std::size_t begin = first_item ? 0 : comma + 1;
        const std::string_view item = normalize_forwarded_value(value.substr(begin, end - begin));
        // Empty items, as between two adjacent commas, are skipped without ending the walk.
        if (!item.empty()) {
            const auto parsed = parse_host_port(item);
            candidate = parsed ? parsed->host : item;
            // Text that is not an IP address cannot be matched against the trusted list, so it
            // stops the walk and is itself reported as the client.
            const auto addr = parse_ip(*candidate);
            if (!addr || !address_is_trusted(trusted, *addr)) {
                break;  // the first hop no trusted proxy vouches for is the client
            }
        }
        if (first_item) {
            break;
        }
        end = comma;
    }
    if (candidate) {
        out.client = ScopeClient{std::string(*candidate), client_port};
    }
}

// The order of the steps matters: the scheme comes before the host, whose default port depends on
// it, and the port header comes last so that it overrides whatever port the host step chose. A
// header with an unusable value leaves the earlier result alone.
void apply_x_forwarded(const RequestHead& head, std::uint16_t client_port,
                       const ServerConfig& config, const ScopeServer& base, Resolved& out) {
    const RequestHeaderMeta& meta = head.meta;
    if (auto value = forwarding_value(head, meta.x_forwarded_for)) {
        apply_x_forwarded_for(*value, client_port, config.forwarded_allow_ips, out);
    }
    if (auto value = forwarding_value(head, meta.x_forwarded_proto)) {
        const std::string_view proto = last_csv_token(*value);
        if (!proto.empty()) {
            out.scheme = ascii_lower(proto);
        }
    }
    if (auto value = forwarding_value(head, meta.x_forwarded_host)) {
        const std::string_view host = last_csv_token(*value);
        if (auto parsed = host.empty() ? std::nullopt : parse_host_port(host)) {
            out.server = forwarded_host(*parsed, out.scheme, base);
        }
    }
    if (auto value = forwarding_value(head, meta.x_forwarded_port)) {
        if (auto port = parse_port_digits(last_csv_token(*value))) {
            // Applies even without a forwarded host, in which case the connection's host is kept
            // with the new port.
            out.server.port = *port;
        }
    }
}

// X-Forwarded-Prefix joined with the configured root path.
std::string resolve_root_path(const RequestHead& head, const std::string& root_path) {
    auto value = forwarding_value(head, head.meta.x_forwarded_prefix);
    if (!value) {
        return root_path;
    }
    std::string_view prefix = last_csv_token(*value);
    if (prefix.empty()) {
        return root_path;
    }
    // Slashes are stripped on both sides of the joint so that exactly one is put back: "/api/" and
    // "/v1" give "/api/v1". A prefix of "/" alone becomes empty, and with "/v1" the result is
    // still "/v1".
    while (prefix.ends_with('/')) {
        prefix.remove_suffix(1);
    }
    std::string_view rest = root_path;
    while (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    std::string joined(prefix);
    if (!rest.empty()) {
        joined.push_back('/');
        joined.append(rest);
    }
    return joined;
}

}  // namespace

// The first source present wins: the address in proxy_server, then the connection's own server
// address, then the first configured bind target. Further bind targets are not considered.
ScopeServer base_server(const proxy::ConnectionInfo& info, const ServerConfig& config) {
    if (info.proxy_server) {
        return server_value(*info.proxy_server);
    }
    if (info.server) {
        return server_value(*info.server);
    }
    if (!config.bind.empty()) {
        return server_value(config.bind.front());
    }
    return {};
}

std::optional<ScopeClient> base_client(const proxy::ConnectionInfo& info) {
    if (!info.client) {
        return std::nullopt;
    }
    return ScopeClient{info.client->host, info.client->port};
}

ScopeOverrides resolve_scope_overrides(const RequestHead& head, const proxy::ConnectionInfo& info,
                                       const ServerConfig& config) {
    // This check has to come before any header is read, since a client can send these headers
    // itself.
    if (!info.forwarded_trusted) {
        return {};
    }
    const RequestHeaderMeta& meta = head.meta;
    if (!meta.forwarded && !meta.x_forwarded_for && !meta.x_forwarded_proto &&
        !meta.x_forwarded_host && !meta.x_forwarded_port && !meta.x_forwarded_prefix) {
        // No forwarding header: everything resolves to what the connection says (most
        // requests from a trusted proxy-less peer, such as loopback).
        return {};
    }
    const std::optional<ScopeClient> client = base_client(info);
    const std::string_view head_scheme = head.target.scheme_text();
    const ScopeServer server = base_server(info, config);
    // If the connection has no client address, a client named by a header is reported with port 0.
    const std::uint16_t client_port = client ? client->port : 0;

    // Starts from the connection's values, so a header that is missing or unusable changes
    // nothing. `client`, `head_scheme` and `server` stay unmodified for the comparisons at the
    // end.
    Resolved resolved{client, std::string(head_scheme), server};
    bool forwarded_done = false;
    if (auto value = forwarding_value(head, head.meta.forwarded)) {
        Resolved attempt = resolved;
        if (apply_forwarded(*value, client_port, server, attempt)) {
            // Once Forwarded has been read to its end, the X-Forwarded client, scheme, host and
            // port are ignored, even for values that it did not supply.
            resolved = std::move(attempt);
            forwarded_done = true;
        }
    }
    if (!forwarded_done) {
        apply_x_forwarded(head, client_port, config, server, resolved);
    }
    std::string root_path = resolve_root_path(head, config.root_path);

    // An unset field means that the connection's or the configured value holds. A header that
    // merely repeats the current value therefore produces no override.
    ScopeOverrides overrides;
    if (resolved.scheme != head_scheme) {
        overrides.scheme = std::move(resolved.scheme);
    }
    if (resolved.client && resolved.client != client) {
        overrides.client = std::move(resolved.client);
    }
    if (resolved.server != server) {
        overrides.server = std::move(resolved.server);
    }
    if (root_path != config.root_path) {
        overrides.root_path = std::move(root_path);
    }
    return overrides;
}

}  // namespace velmor::http
