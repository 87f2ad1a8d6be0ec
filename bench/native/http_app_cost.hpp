#pragma once
// The per-request cost of running an ASGI application through velmor's real request path,
// without sockets: synthetic GET requests are parsed by the HTTP/1.1 head parser and run by
// `engine::run_http_app` (the driver every connection uses) over a transport that only
// counts what it is given. So each request takes the real start path (scope dict, the
// receive/send callables, app(...) as an asyncio task, all through the loop inbox), the
// real send() path back to the driver, and the real end-of-request posts.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "py/py_ref.hpp"

namespace velmor::bench {

struct HttpAppCostParams {
    std::uint64_t requests = 0;
    std::size_t concurrency = 1;  // requests in flight (one per synthetic connection)
    std::size_t threads = 1;      // network threads the connections are spread over
};

// Starts the run of `app` (borrowed) on the running loop of this thread and returns an
// asyncio future whose result is a dict: "requests", "seconds" (first start to last
// completion), "failed" (runs that ended with an error), "responses_200" and
// "body_bytes". Requires the interpreter lock and a running loop; empty with an exception
// set on failure.
py::PyRef start_http_app_cost(PyObject* app, HttpAppCostParams params);

}  // namespace velmor::bench
