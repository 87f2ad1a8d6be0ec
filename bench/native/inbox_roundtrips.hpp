#pragma once
// Round trips through the loop inbox: items posted from every network thread of a private
// pool, each run on the asyncio loop thread by the inbox and answered back on the thread
// that posted it (an asio post to that thread's io_context). Each thread keeps `window`
// items in flight and posts its next item when an answer comes back.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "py/py_ref.hpp"

namespace velmor::bench {

struct InboxRoundTripParams {
    std::uint64_t per_thread = 0;  // round trips each thread makes
    std::size_t threads = 1;
    std::size_t window = 1;  // items each thread keeps in flight
};

// Starts the run on `loop` (borrowed; its inbox is created on first use) and returns an
// asyncio future of `loop` whose result is a dict: "round_trips", "seconds" (first post to
// last answer), "wakeups" and "items" (the inbox's drain callbacks that found work, and
// the tasks they ran, during the run). Requires the interpreter lock on the loop's thread;
// empty with an exception set on failure.
py::PyRef start_inbox_roundtrips(PyObject* loop, InboxRoundTripParams params);

}  // namespace velmor::bench
