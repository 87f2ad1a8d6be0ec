#pragma once
// The WebSocket `receive` and `send` callables handed to the application (classes
// "PyWebSocketReceive" and "PyWebSocketSend"). They run on the loop thread: results known
// at call time come back as a ReadyAwaitable; a receive() with nothing to take, or a send()
// that finds the accepted session's queue full, returns an asyncio future. Such futures are
// served in call order: one wait on the session's link at a time runs on the session's
// network thread and, when it completes, hands back to the loop thread, which serves as
// many of them as it can and waits again if need be.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "bridge/running_websocket_app.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

// Creates the classes; called once when the module is first executed.
bool init_websocket_callable_types();

// The receive and send callables of one session (both empty with an exception set on
// failure).
struct WebSocketCallables {
    py::PyRef receive;
    py::PyRef send;
};
WebSocketCallables make_websocket_callables(std::shared_ptr<RunningWebSocketApp> exchange);

}  // namespace velmor::bridge
