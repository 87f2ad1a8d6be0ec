#pragma once
// Per-connection and per-request context: what every protocol handler receives for a
// connection, and what every request carries into the application run.

#include <memory>

#include "config/server_config.hpp"
#include "http/forwarded.hpp"
#include "http/request_head.hpp"
#include "proxy/connection_info.hpp"
#include "py/py_ref.hpp"
#include "runtime/watch.hpp"
#include "server/shared_app.hpp"

namespace velmor {

enum class ShutdownState : std::uint8_t { Stop = 0, Restart = 1, Running = 2 };
using ShutdownReceiver = runtime::WatchReceiver<ShutdownState>;

// The scope's default "server" and "client" values of one connection, made once (on the
// loop thread, the only place Python objects are made) and shared by all its requests.
struct ConnectionScopeCache {
    py::PyRef server;  // (host, port-or-None)
    py::PyRef client;  // (host, port), or empty when the connection has no client
    bool server_made = false;
    bool client_made = false;
};

// What every request of a connection shares. Copied into each request's context, so it
// holds no shutdown receiver: copying one locks the process-wide watch, which every
// network thread would contend for on every request.
struct ConnectionContext {
    server::SharedAppRef app;
    const ServerConfig* config = nullptr;
    std::shared_ptr<const proxy::ConnectionInfo> info;
    std::shared_ptr<ConnectionScopeCache> scope_cache;
};

struct RequestContext {
    RequestHead head;
    http::ScopeOverrides overrides;
    ConnectionContext connection;

    // Applies the trusted proxy headers (when the connection is trusted) and keeps what
    // they change. Never fails.
    static RequestContext make(ConnectionContext connection, RequestHead head) {
        http::ScopeOverrides overrides =
            http::resolve_scope_overrides(head, *connection.info, *connection.config);
        return RequestContext{std::move(head), std::move(overrides), std::move(connection)};
    }
};

}  // namespace velmor
