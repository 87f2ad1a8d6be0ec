#pragma once
// `ReadyAwaitable`: what receive() and send() return when their result is already known.
// It completes on its first step without ever yielding to the event loop: `await` takes
// the result through `am_send` (no StopIteration is raised on that path).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py/py_ref.hpp"

namespace velmor::bridge {

// Creates the class; called once when the module is first executed. False with an
// exception set on failure.
bool init_ready_awaitable_type();

// A new ReadyAwaitable holding `value` (consumed), or empty with an exception set.
py::PyRef ready_awaitable(py::PyRef value);

// Objects of the class kept for reuse (for tests).
std::size_t ready_awaitable_cached();

}  // namespace velmor::bridge
