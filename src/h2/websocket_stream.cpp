/*
 * Negotiates subprotocols and compression from the request head, then gives the stream's writer
 * and body to a transport and awaits the WebSocket session run over it.
 */
#include "h2/websocket_stream.hpp"

#include <asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "engine/websocket_run.hpp"
#include "h2/websocket_transport.hpp"

namespace velmor::h2 {

asio::awaitable<void> run_websocket_stream(StreamContext stream, ConnectionContext connection,
                                           bridge::RequestAdmission admission,
                                           ShutdownReceiver shutdown) {
    const auto executor = co_await asio::this_coro::executor;
    const ServerConfig& config = *connection.config;
    // Moved out once, then read for the negotiation below before the request context takes it;
    // after that move `head` must not be read.
    RequestHead head = std::move(stream.start.stream.head);
    // RFC 8441 §5: the accept is a 200, not a 101.
    engine::WebSocketContext ws{std::move(admission), requested_subprotocols(head),
                                engine::negotiate_deflate(head, config), 200};
    auto request =
        std::make_shared<RequestContext>(RequestContext::make(connection, std::move(head)));
    H2WebSocketTransport transport(executor, std::move(stream.writer), std::move(stream.body),
                                   config);
    // Holds a pointer to this coroutine's own parameter, which stays valid because the frame lives
    // until the awaited run returns.
    websocket::ShutdownWatchRef<ShutdownState> watch{&shutdown, engine::classify_shutdown};
    // Its errors were reported where they arose; the stream's end is the transport's.
    (void)co_await engine::run_websocket(transport, std::move(request), std::move(ws), watch);
}

}  // namespace velmor::h2
