#pragma once
// What a protocol engine asks of the bridge for one HTTP request, without Python: the
// exchange (the opaque handle it holds), the application's start on its loop, and the
// report of a request's outcome. The loop thread does the Python work: scope, callables,
// app(scope, receive, send) in a fresh copy of the captured context, and the coroutine run
// as an asyncio task in that context; the outcome reaches the request's driver through its
// exchange (set_app_result), which wakes the driver.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <span>
#include <vector>

#include "bridge/admission.hpp"
#include "bridge/http_exchange.hpp"
#include "bridge/running_websocket_app.hpp"
#include "http/request_context.hpp"
#include "http/request_input.hpp"

namespace velmor::bridge {

// An admission for a request of this connection's application, or nullopt when none is
// free (answer 503).
std::optional<RequestAdmission> admit_request(const ConnectionContext& connection);

// The exchange of one request of `connection`, waited on from `executor`, with its body
// source; it keeps `admission` until the request's network side and its application have
// both ended. Its response's send backlog is part of the connection's; an HTTP/2 stream's
// names its `stream_id`.
std::shared_ptr<HttpExchange> make_http_exchange(const ConnectionContext& connection,
                                                 asio::any_io_executor executor,
                                                 http::RequestBodySource body,
                                                 RequestAdmission admission,
                                                 std::uint32_t stream_id = 0);

// Queues the start on the application's loop. Never blocks. The request is shared rather
// than moved: its memory was allocated on the connection's thread and is best freed there,
// by the driver that keeps its own reference until the run is over. Its head's header list
// is the start's: the loop thread moves it out of the head, makes the scope's list of it
// and lets it go, so that a running request holds its fields once, as Python objects,
// rather than twice; the caller reads request->head.headers no more once this is called.
// When the start fails the exchange's state becomes StartFailed with the error; otherwise
// Finished with the coroutine's outcome (its return value dropped; an exception,
// cancellation included, as a Python error) once the task is done.
void start_asgi_http_request(std::shared_ptr<HttpExchange> exchange,
                             std::shared_ptr<RequestContext> request);

// The running application of one WebSocket session of `connection`, waited on from `executor`; it
// keeps `admission` until the session and its application have both ended. An abort of
// the application by the session cancels its task.
std::shared_ptr<RunningWebSocketApp> make_running_websocket_app(const ConnectionContext& connection,
                                                                asio::any_io_executor executor,
                                                                RequestAdmission admission,
                                                                std::uint32_t stream_id = 0);

// Queues the start of a WebSocket session's application on its loop, like
// start_asgi_http_request (its header list taken the same way): the websocket scope (with
// `subprotocols`, the client's in request order), the callables, app(scope, receive, send)
// as a task. Never blocks.
void start_websocket_app(std::shared_ptr<RunningWebSocketApp> exchange,
                         std::shared_ptr<RequestContext> request, std::vector<Bytes> subprotocols);

// Any thread: when `result` is a failure of the application that the server found itself
// (a refused message, a return without a response while the client still waits for it, a
// pathsend that cannot be sent, a WebSocket event with no place where it came), logs it on the loop
// thread on logger "velmor.error", unless the request was logged already. Python exceptions are not
// handled here: they are logged where they are caught.
void report_request_result(AppRun& run, const std::shared_ptr<const RequestContext>& request,
                           const VoidResult& result);

}  // namespace velmor::bridge
