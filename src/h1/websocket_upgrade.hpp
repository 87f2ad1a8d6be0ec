#pragma once
// The WebSocket branch of an HTTP/1.1 connection (RFC 6455 §4.2): a malformed upgrade is
// refused (400, or 426 naming the version the server speaks); a valid one is admitted,
// permessage-deflate is negotiated when it is enabled, and the connection becomes the
// session's transport until the session ends. The connection is over afterwards.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "bridge/app_call.hpp"
#include "common/error.hpp"
#include "engine/websocket_run.hpp"
#include "h1/buffered_writer.hpp"
#include "h1/request_parser.hpp"
#include "h1/transport.hpp"
#include "h1/websocket_transport.hpp"
#include "http/request_context.hpp"
#include "runtime/shutdown_state.hpp"
#include "websocket/session/handshake.hpp"

namespace velmor::h1 {

// The answers to an upgrade that is not served, each in a coroutine of its own: their
// writes' locals would otherwise sit in the session's frame.

// The handshake's refusal: its status (400, 426) and headers.
template <class Socket>
asio::awaitable<void> refuse_websocket_upgrade(BufferedWriter<Socket>& writer,
                                               const ServerConfig& config,
                                               websocket::UpgradeRefusal refusal) {
    // Named, not a temporary of the co_await's expression (g++ 12).
    ResponseHeaders headers = websocket::refusal_headers(refusal);
    co_await write_simple_response(writer, config, std::move(headers), {},
                                   websocket::refusal_status(refusal), true);
}

// 503: no admission for the session.
template <class Socket>
asio::awaitable<void> refuse_unadmitted_upgrade(BufferedWriter<Socket>& writer,
                                                const ServerConfig& config) {
    co_await write_simple_response(writer, config, {}, {}, 503, true);
}

// Serves a request classified as a WebSocket attempt (valid or not). `buffer` holds what
// the client sent behind the request's head, and nothing is left to write before the
// answer. The caller ends the connection afterwards.
template <class Socket>
asio::awaitable<void> serve_websocket_upgrade(Socket& socket, BytesMut& buffer,
                                              const ConnectionContext& context,
                                              std::unique_ptr<ParsedRequest> parsed,
                                              ShutdownReceiver& shutdown) {
    const ServerConfig& config = *context.config;
    BufferedWriter<Socket> writer(socket);
    // The session's frames go out through this writer's pace reports: without them its
    // client would count as lagging for good, and every message would wait to be written.
    writer.report_pace_to(context.sends().get());
    switch (parsed->kind.tag) {
        case RequestKind::Tag::WebSocket:
            break;
        case RequestKind::Tag::Plain:
        case RequestKind::Tag::H2c:
            co_return;  // not for this branch
    }
    if (parsed->kind.websocket_refusal) {
        co_await refuse_websocket_upgrade(writer, config, *parsed->kind.websocket_refusal);
        co_return;
    }
    auto admission = bridge::admit_request(context);
    if (!admission) {
        co_await refuse_unadmitted_upgrade(writer, config);
        co_return;
    }
    engine::WebSocketContext ws{std::move(*admission), requested_subprotocols(parsed->head),
                                engine::negotiate_deflate(parsed->head, config), 101};
    const auto key = *parsed->head.meta.websocket_key;
    auto request =
        std::make_shared<RequestContext>(RequestContext::make(context, std::move(parsed->head)));
    // The rest of the parse is not needed for the session's life.
    parsed.reset();
    H1WebSocketTransport<Socket> transport(socket, writer, config, std::move(buffer), key);
    websocket::ShutdownWatchRef<ShutdownState> watch{&shutdown, engine::classify_shutdown};
    // The session's result ends the connection either way; its errors were reported
    // where they arose.
    (void)co_await engine::run_websocket(transport, std::move(request), std::move(ws), watch);
}

}  // namespace velmor::h1
