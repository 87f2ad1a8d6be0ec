#pragma once
// An HTTP/2 connection served with the server's application: the server configuration as
// the connection's limits and timeouts, the shutdown watch as its graceful shutdown, and a
// stream handler that admits each request stream and runs it as a stream task on the
// connection's thread.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "h2/connection_loop.hpp"
#include "http/peer_settings.hpp"
#include "http/request_context.hpp"
#include "http/request_head.hpp"
#include "http/upgraded_request.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h2 {

// The connection's limits and timeouts from the server configuration.
ConnectionOptions connection_options(const ServerConfig& config);

// Serves the connection until it ends; every failure is handled here. `buffer` holds the
// bytes read so far, starting with the client preface (prior knowledge) or with whatever
// followed the upgrading request (h2c, where the preface is still to come). The upgrade,
// when there is one, is held by pointer: the connection's frame lives as long as the
// connection, and would otherwise keep room for a request head it no longer needs.
template <class Socket>
asio::awaitable<void> serve_h2_connection(Socket& socket, BytesMut buffer,
                                          ConnectionContext context, ShutdownReceiver shutdown,
                                          std::unique_ptr<UpgradedRequest> upgrade);

}  // namespace velmor::h2
