#pragma once
// The HTTP/1.1 handler of one connection.

#include <asio/awaitable.hpp>
#include <memory>

#include "common/bytes.hpp"
#include "h1/h2c_upgrade.hpp"
#include "http/request_context.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h1 {

// Serves requests on the connection until it ends or `shutdown` leaves Running between
// requests; failures end the connection silently. A connection an h2c upgrade switched to
// HTTP/2 is handed back, for the caller to go on with; nothing otherwise.
template <class Socket>
asio::awaitable<std::unique_ptr<H2cUpgrade<Socket>>> serve_connection(Socket socket,
                                                                      BytesMut buffer,
                                                                      ConnectionContext context,
                                                                      ShutdownReceiver shutdown);

}  // namespace velmor::h1
