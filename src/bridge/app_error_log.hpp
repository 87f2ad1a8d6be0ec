#pragma once
// Logging the failure of a request's application through Python's logging, logger
// "velmor.error" (set up by the host package to print on standard error by default).
//
// A request is logged at most once (its exchange keeps the claim): the first failure seen
// wins, so an application that raises because the server already refused one of its
// messages is not logged twice.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bridge/app_run.hpp"
#include "common/error.hpp"
#include "http/request_context.hpp"

namespace velmor::bridge {

// Loop thread: logs `exception` (borrowed; its traceback is printed) as the failure of
// `request`, unless the request was logged already. Leaves any pending exception as it was.
void log_app_exception(AppRun& run, const RequestContext& request, PyObject* exception);

// Loop thread: the application let our own send-after-the-end error escape after its
// client left, itself or in the chain of the exception it raised (`exception`, borrowed);
// logged at DEBUG only (claiming the request's log like log_app_exception).
void log_client_left(AppRun& run, const RequestContext& request, PyObject* exception);

}  // namespace velmor::bridge
