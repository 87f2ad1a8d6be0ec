#pragma once
// The task of one WebSocket stream (RFC 8441): the session of an extended CONNECT to
// "websocket", run over the stream's transport until it ends.

#include <asio/awaitable.hpp>

#include "bridge/admission.hpp"
#include "h2/stream_handler.hpp"
#include "http/request_context.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h2 {

// Runs the session of one stream to its end. `admission` was taken when the stream
// opened; `shutdown` is the server's, whose stop closes the session with 1001 (1012 for a
// restart). Every failure is handled here.
asio::awaitable<void> run_websocket_stream(StreamContext stream, ConnectionContext connection,
                                           bridge::RequestAdmission admission,
                                           ShutdownReceiver shutdown);

}  // namespace velmor::h2
