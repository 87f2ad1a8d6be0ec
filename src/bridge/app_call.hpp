#pragma once
// Starting the application for one HTTP request, on the loop thread: scope, callables,
// app(scope, receive, send) in a fresh copy of the captured context, and the coroutine run
// as an asyncio task in that context. The outcome reaches the request's driver through
// its exchange (set_app_result), which wakes the driver.

#include <memory>

#include "bridge/http_exchange.hpp"
#include "http/request_context.hpp"

namespace velmor::bridge {

// Queues the start on the application's loop. Never blocks. The request is shared rather
// than moved: its memory was allocated on the connection's thread and is best freed there,
// by the driver that keeps its own reference until the run is over. When the start fails the
// exchange's state becomes StartFailed with the error; otherwise Finished with the
// coroutine's outcome (its return value dropped; an exception, cancellation included, as
// a Python error) once the task is done.
void start_http_app(std::shared_ptr<HttpExchange> exchange,
                    std::shared_ptr<const RequestContext> request);

}  // namespace velmor::bridge
