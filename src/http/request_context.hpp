#pragma once
// Per-connection and per-request context: what every protocol handler receives for a
// connection, and what every request carries into the application run.
//
// No Python here: the application and the scope cache are opaque to the protocol engines
// that pass them along; only the bridge (and the server that makes them) sees inside.

#include <memory>

#include "common/send_backlog.hpp"
#include "config/server_config.hpp"
#include "http/forwarded.hpp"
#include "http/request_head.hpp"
#include "proxy/connection_info.hpp"

namespace velmor::bridge {
struct SharedApp;             // bridge/shared_app.hpp
struct ConnectionScopeCache;  // bridge/http_scope.hpp
using SharedAppRef = std::shared_ptr<const SharedApp>;
}  // namespace velmor::bridge

namespace velmor {

// What every request of a connection shares. Copied into each request's context, so it
// holds no shutdown receiver: copying one locks the process-wide watch, which every
// network thread would contend for on every request. The shared parts sit behind one
// pointer, so a copy is one count step on the connection's own block rather than three,
// one of them on the application's count that every network thread writes.
struct ConnectionContext {
    struct Shared {
        bridge::SharedAppRef app;
        std::shared_ptr<const proxy::ConnectionInfo> info;
        std::shared_ptr<bridge::ConnectionScopeCache> scope_cache;
        // What the connection's responses and sessions have sent and not written yet.
        std::shared_ptr<ConnectionBacklog> sends;
    };

    const ServerConfig* config = nullptr;
    std::shared_ptr<const Shared> shared;

    const bridge::SharedApp& app() const { return *shared->app; }
    const proxy::ConnectionInfo& info() const { return *shared->info; }
    bridge::ConnectionScopeCache& scope_cache() const { return *shared->scope_cache; }
    const std::shared_ptr<ConnectionBacklog>& sends() const { return shared->sends; }
};

struct RequestContext {
    RequestHead head;
    http::ScopeOverrides overrides;
    ConnectionContext connection;

    // Applies the trusted proxy headers (when the connection is trusted) and keeps what
    // they change. Never fails.
    static RequestContext make(ConnectionContext connection, RequestHead head) {
        http::ScopeOverrides overrides =
            http::resolve_scope_overrides(head, connection.info(), *connection.config);
        return RequestContext{std::move(head), std::move(overrides), std::move(connection)};
    }

    // The same, made in its shared block at once: the head is moved once rather than
    // through a temporary context (every HTTP/1.1 request is made so). Not const: the
    // application's start takes the head's header list out of it.
    static std::shared_ptr<RequestContext> make_shared(const ConnectionContext& connection,
                                                       RequestHead&& head) {
        http::ScopeOverrides overrides =
            http::resolve_scope_overrides(head, connection.info(), *connection.config);
        return std::make_shared<RequestContext>(std::move(head), std::move(overrides), connection);
    }
};

}  // namespace velmor
