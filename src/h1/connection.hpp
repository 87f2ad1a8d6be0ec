#pragma once
// The HTTP/1.1 handler of one connection.

#include <asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "http/request_context.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h1 {

// Serves requests on the connection until it ends or `shutdown` leaves Running between
// requests; failures end the connection silently.
template <class Socket>
asio::awaitable<void> serve_connection(Socket socket, BytesMut buffer, ConnectionContext context,
                                       ShutdownReceiver shutdown);

}  // namespace velmor::h1
