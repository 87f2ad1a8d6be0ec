#pragma once
// The loop thread's side of an AppRun: Python objects, so only the bridge includes this.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <list>
#include <memory>
#include <vector>

#include "bridge/app_run.hpp"
#include "http/request_context.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

struct AppRun::LoopSide {
    // The application's task while it runs (asyncio keeps running tasks only weakly).
    py::PyRef task;
    // Futures of receive() calls waiting for the end; completed by the task mark_ended()
    // posts, with `disconnect_event()` (the protocol's disconnect message).
    std::vector<py::PyRef> disconnect_waiters;
    py::PyRef (*disconnect_event)() = nullptr;
    // The run is in this loop iteration's wake batch already: its driver will look at
    // everything that changed before the batch goes out, so one notification serves all.
    bool wake_batched = false;
    // set_app_result has run (the task may have ended inside its own creation, under an
    // eager task factory).
    bool app_done = false;
    // The application sent the last message of its response (note_response_sent).
    bool response_sent = false;
    // The run is in its loop's list of abandoned runs, at `abandoned_at`.
    bool abandoned = false;
    // The application was started and counts among the running ones (running_apps.hpp)
    // until set_app_result.
    bool counted = false;
    std::list<std::shared_ptr<AppRun>>::iterator abandoned_at;
    // The last exception a send() after the end of the call raised to the application
    // (send_after_close_error); dropped when the application ends.
    py::PyRef send_after_close;
    // The request the call serves, kept for the outcome's report while the application runs.
    // The start of an HTTP request sets it on the network thread before the start is
    // posted to the loop, which takes it from there (and its head's header list with it:
    // app_call.hpp).
    std::shared_ptr<RequestContext> request;
};

// Loop thread: the exception a send() after the end of the call raises, remembered by the
// run, so that when the application lets it escape, or raises its own exception while
// handling it (as frameworks do), it is told apart, by identity in the exception's chain,
// from the application's own errors (it is not the application's fault that its client left).
py::PyRef send_after_close_error(AppRun& run);

// Loop thread, as it takes a posted start: skips the start of a call whose client left
// before the application was started (true), ending the run as if the application had
// returned at once with an error of the connection; false when the call is to be started.
bool skip_start_after_client_left(AppRun& run);

// Loop thread: starts the application of `request`'s connection for `run` with the
// given scope and callables (empty ones mean that making them failed, with the exception
// set): app(scope, receive, send) in a fresh copy of the captured context, its coroutine
// run as an asyncio task that reports to `run` (set_app_result Finished) when it ends.
// When anything fails the run ends StartFailed with the error. An application exception
// (not a cancellation or an exit) is logged for the request either way. Every kind of
// application call (HTTP request, WebSocket session) starts here.
void launch_app(std::shared_ptr<AppRun> run, std::shared_ptr<RequestContext> request,
                py::PyRef scope, py::PyRef receive, py::PyRef send);

}  // namespace velmor::bridge
