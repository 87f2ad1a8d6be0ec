#pragma once
// The bridge between native tasks and the application's asyncio event loop.
//
// All Python work happens on the loop thread, reached through the loop's inbox. A native
// task that needs a Python result posts a task to the inbox and waits on a native
// primitive that the inbox task completes; an asyncio future handed to Python is completed
// by an inbox task, after checking that it was not cancelled.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <utility>

#include "common/error.hpp"
#include "py/loop_inbox.hpp"
#include "py/py_ref.hpp"

namespace velmor::py {

// The application's event loop and context, captured by serve_fds; shared by everything of
// one server run. The Python references are released through the deferred queue.
struct TaskLocals {
    PyRef loop;
    PyRef context;
    std::shared_ptr<LoopInbox> inbox;

    template <class F>
    void post(F&& fn) const {
        inbox->post(LoopInbox::make_task(std::forward<F>(fn)));
    }
};
using SharedTaskLocals = std::shared_ptr<const TaskLocals>;

// The running loop of this thread and a copy of the current context. Requires the
// interpreter lock; nullptr with asyncio's exception set when no loop runs.
SharedTaskLocals capture_task_locals();

// A Python callable (one positional argument, as asyncio's done-callbacks are called)
// running native code on the loop thread.
PyRef make_native_callback(std::move_only_function<void(PyObject* arg)> fn);

// loop.create_future(); empty with an exception set on failure.
PyRef create_future(PyObject* loop);
// future.add_done_callback(callback); false with an exception set on failure.
bool add_done_callback(PyObject* future, PyObject* callback);
// Whether future.cancelled() is true (a failing call counts as not cancelled).
bool future_cancelled(PyObject* future);
// Completes the future with a result (new reference consumed) unless it is done already.
void future_set_result(PyObject* future, PyRef result);
// Completes the future with an exception unless it is done already.
void future_set_exception(PyObject* future, PyRef exception);

// The Python exception for a VelmorError: the carried exception itself, ValueError for a
// configuration error, OSError for a send after close, RuntimeError otherwise (a Python
// error whose exception was let go included, with its text).
PyRef error_to_exception(const VelmorError& error);
// Sets error_to_exception(error) as the pending exception.
void raise_error(const VelmorError& error);
// A VelmorError carrying the exception object (a new reference, consumed).
VelmorError python_error(PyRef exception);
// python_error of the pending exception.
VelmorError fetch_python_error();

// Calls `callable` with no arguments in `context` (borrowed). New reference or empty.
PyRef call_in_context(PyObject* context, PyObject* callable);

// Cached objects of the asyncio module (borrowed, process lifetime), created on first use.
PyObject* asyncio_ensure_future();
PyObject* asyncio_task_type();
PyObject* cancelled_error_type();

}  // namespace velmor::py
