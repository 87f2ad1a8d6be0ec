#pragma once
// Logging the failure of a request's application through Python's logging, logger
// "velmor.error" (set up by the host package to print on standard error by default).
//
// A request is logged at most once (its exchange keeps the claim): the first failure seen
// wins, so an application that raises because the server already refused one of its
// messages is not logged twice.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "bridge/http_exchange.hpp"
#include "common/error.hpp"
#include "http/request_context.hpp"

namespace velmor::bridge {

// Loop thread: logs `exception` (borrowed; its traceback is printed) as the failure of
// `request`, unless the request was logged already. Leaves any pending exception as it was.
void log_app_exception(HttpExchange& exchange, const RequestContext& request, PyObject* exception);

// Any thread: when `result` is a failure of the application that the server found itself
// (a refused message, a return without a response while the client still waits for it, a
// pathsend that cannot be sent), logs
// it on the loop thread unless the request was logged already. Python exceptions are not
// handled here: they are logged where they are caught.
void report_request_result(const std::shared_ptr<HttpExchange>& exchange,
                           const std::shared_ptr<const RequestContext>& request,
                           const VoidResult& result);

}  // namespace velmor::bridge
