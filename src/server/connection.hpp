#pragma once
// The task of one accepted connection: the PROXY header when required, protocol detection
// under `timeout_handshake`, then the HTTP/1.1 or HTTP/2 handler.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "bridge/shared_app.hpp"
#include "config/server_config.hpp"
#include "http/request_context.hpp"
#include "net/socket_io.hpp"
#include "proxy/connection_info.hpp"
#include "server/shutdown_state.hpp"

namespace velmor::server {

// Capacity of a connection's read buffer when it starts.
inline constexpr std::size_t kReadBufferCapacity = 65536;

// One accepted socket with what the accept loop learned about it.
template <class Socket>
struct AcceptedConnection {
    Socket socket;
    std::optional<SocketAddr> peer;           // TCP only
    std::optional<proxy::ServerAddr> server;  // the accepting side
};

// The connection task; it handles every failure itself and never reports one.
template <ProxyProtocolMode P, bool Http1, class Socket>
asio::awaitable<void> serve_connection(AcceptedConnection<Socket> accepted,
                                       bridge::SharedAppRef app, const ServerConfig* config,
                                       ShutdownReceiver shutdown);

}  // namespace velmor::server
