#pragma once
// The HTTP `receive` and `send` callables handed to the application (classes
// "PyHttpReceive" and "PyHttpSend"). They run on the loop thread; results known at call
// time come back as a ReadyAwaitable, anything that must wait as an asyncio future that a
// short task on the request's network thread completes through the loop inbox.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "bridge/http_exchange.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

// Creates the classes; called once when the module is first executed.
bool init_http_callable_types();

// New callables bound to one request's exchange (empty with an exception set on failure).
py::PyRef make_http_receive(std::shared_ptr<HttpExchange> exchange);
py::PyRef make_http_send(std::shared_ptr<HttpExchange> exchange);

// Objects kept for reuse (for tests).
std::size_t http_receive_cached();
std::size_t http_send_cached();

}  // namespace velmor::bridge
