#pragma once
// The loop thread's side of an AppRun: Python objects, so only the bridge includes this.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "bridge/app_run.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

struct AppRun::LoopSide {
    // The application's task while it runs (asyncio keeps running tasks only weakly).
    py::PyRef task;
    // Futures of receive() calls waiting for the end; completed by the task mark_ended()
    // posts, with `disconnect_event()` (the protocol's disconnect message).
    std::vector<py::PyRef> disconnect_waiters;
    bool ended_seen = false;
    py::PyRef (*disconnect_event)() = nullptr;
};

}  // namespace velmor::bridge
