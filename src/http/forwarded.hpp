#pragma once
// The scope values a request reports for its client, server, scheme and root path, and
// how trusted proxy headers change them: Forwarded (RFC 7239, last element only) or else
// X-Forwarded-For / -Proto / -Host / -Port, and X-Forwarded-Prefix joined with the
// configured root path. The headers count only on connections whose peer is trusted for
// them (`ConnectionInfo::forwarded_trusted`); nothing here fails: a header that does not
// fit is ignored and the connection's own value stays.

#include <cstdint>
#include <optional>
#include <string>

#include "config/server_config.hpp"
#include "http/request_head.hpp"
#include "http/scope_address.hpp"
#include "proxy/connection_info.hpp"

namespace velmor::http {

// What trusted proxy headers changed; each field is present only when it differs from the
// connection's own value (scheme: the head's; root_path: the configured one; client:
// `base_client`; server: `base_server`).
struct ScopeOverrides {
    std::optional<std::string> scheme;
    std::optional<std::string> root_path;
    std::optional<ScopeClient> client;
    std::optional<ScopeServer> server;
    friend bool operator==(const ScopeOverrides&, const ScopeOverrides&) = default;
};

// The connection's server value, the first that exists: the PROXY-announced destination;
// the accepting socket's address (a Unix path has no port); the first `bind` entry (TCP:
// host and port; Unix: the path; descriptor: the empty host), all without port but TCP;
// with no `bind` entry the empty host without port.
ScopeServer base_server(const proxy::ConnectionInfo& info, const ServerConfig& config);

// The connection's client value: `ConnectionInfo::client`, none without one (a Unix
// socket without PROXY data).
std::optional<ScopeClient> base_client(const proxy::ConnectionInfo& info);

// The pure part of building a request's context: without `forwarded_trusted` no override
// exists; otherwise the forwarding headers recorded in `head.meta` (each from its last
// occurrence; a value that is not UTF-8, or empty after trimming, counts as absent) are
// resolved and only the results that differ from the base values are returned.
ScopeOverrides resolve_scope_overrides(const RequestHead& head, const proxy::ConnectionInfo& info,
                                       const ServerConfig& config);

}  // namespace velmor::http
