#pragma once
// The awaitables that receive() and send() return when their outcome is already known.
//
// `ReadyAwaitable` completes on its first step without ever yielding to the event loop:
// `await` takes the result through `am_send` (no StopIteration is raised on that path).
//
// `LoopTurnAwaitable` is what send() returns when its message cannot be delivered (the
// response or session is over, or its answer went out and the message is dropped). It
// yields to the event loop once, as `await asyncio.sleep(0)` does (a bare yield: the task
// runs again at the loop's next iteration, after the other callbacks and I/O that are
// ready), and then gives its value or raises its exception. So an application that catches
// the error and sends again at once, or sends on into a response that drops what it sends,
// never holds the loop: every other task, the server's own work and a stop get their turn,
// as asyncio's `StreamWriter.drain()` lets them on a closing transport. It holds no future:
// a task cancelled while it waits gets the cancellation at its await, and the value or
// exception it held goes with the object, never logged as unretrieved.
//
// Both are one implementation under two names; a send that is delivered returns a
// ReadyAwaitable or a future.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py/py_ref.hpp"

namespace velmor::bridge {

// Creates both classes; called once when the module is first executed. False with an
// exception set on failure.
bool init_ready_awaitable_types();

// A new ReadyAwaitable holding `value` (consumed), or empty with an exception set.
py::PyRef ready_awaitable(py::PyRef value);

// A new LoopTurnAwaitable that gives `value` (consumed; None when empty) after a turn of
// the loop, or empty with an exception set.
py::PyRef value_after_loop_turn(py::PyRef value);

// A new LoopTurnAwaitable that raises `exception` (consumed; an exception instance) after a
// turn of the loop, or empty with an exception set. An empty `exception` (making it failed,
// with an error set) gives empty at once.
py::PyRef raise_after_loop_turn(py::PyRef exception);

// Objects of the ReadyAwaitable class kept for reuse (for tests).
std::size_t ready_awaitable_cached();

}  // namespace velmor::bridge
