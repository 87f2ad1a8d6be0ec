#pragma once
// A thin coroutine around the application's coroutine, run as the asyncio task: it passes
// every step through and reports the outcome to native code the moment the application's
// coroutine returns or raises, inside the same task step.
//
// Compared with a done-callback on the task this saves, per request, the callback object,
// its scheduling on the next loop iteration and the calls that read the task's outcome;
// and since the outcome is known in the step that also sent the last response event,
// the driver is woken once for both.
//
// An exception of the application (an Exception subclass) is reported and not re-raised
// into the task, so asyncio does not log "Task exception was never retrieved" for errors
// the server already handles. BaseExceptions that are not Exceptions (CancelledError,
// KeyboardInterrupt, SystemExit) are reported and re-raised, keeping their meaning to the
// loop.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>

#include "common/error.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

using AppOutcome = std::move_only_function<void(VoidResult)>;

// Creates the class and registers it as a collections.abc.Coroutine; called once when the
// module is first executed.
bool init_app_coroutine_type();

// Wraps `coro` (consumed); `on_done` is called exactly once, on the loop thread, with the
// outcome (or with an error if the wrapper is dropped before the coroutine finished).
py::PyRef wrap_app_coroutine(py::PyRef coro, AppOutcome on_done);

// Calls app(scope, receive, send) inside `context` and schedules the coroutine, wrapped so
// that `on_done` learns its outcome, as a task of `loop` in the same context. The task is
// the loop's task factory's when one is set, else an asyncio.Task named "asgi-app-<n>" (n
// counting the calls of the process). Returns the task, or empty with an exception set.
// All borrowed; loop thread. Every kind of application call (HTTP, WebSocket) starts here.
py::PyRef call_app(PyObject* app, PyObject* loop, PyObject* context, PyObject* scope,
                   PyObject* receive, PyObject* send, AppOutcome on_done);

}  // namespace velmor::bridge
