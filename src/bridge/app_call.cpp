#include "bridge/app_call.hpp"

#include "bridge/http_callables.hpp"
#include "http/scope.hpp"
#include "py/dict_helpers.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

py::StaticPyKey k_create_task("create_task");
py::StaticPyKey k_context("context");
py::StaticPyKey k_exception("exception");

// The outcome of a finished task: success, or its exception (CancelledError when it was
// cancelled). Reading the exception marks it retrieved, so asyncio does not log it.
VoidResult task_outcome(PyObject* task) {
    if (py::future_cancelled(task)) {
        PyRef exc = PyRef::steal(PyObject_CallNoArgs(py::cancelled_error_type()));
        if (!exc) {
            return fail(py::fetch_python_error());
        }
        return fail(py::python_error(std::move(exc)));
    }
    PyRef exc = PyRef::steal(PyObject_CallMethodNoArgs(task, k_exception.key()));
    if (!exc) {
        return fail(py::fetch_python_error());
    }
    if (exc.get() == Py_None) {
        return {};
    }
    return fail(py::python_error(std::move(exc)));
}

// Calls app(scope, receive, send) inside `context` and schedules the coroutine as a task
// of `loop` in the same context. Returns the task, or empty with an exception set.
PyRef call_app(PyObject* app, PyObject* loop, PyObject* context, PyObject* scope,
               PyObject* receive, PyObject* send) {
    if (PyContext_Enter(context) < 0) {
        return {};
    }
    PyObject* args[] = {scope, receive, send};
    PyRef coro = PyRef::steal(PyObject_Vectorcall(app, args, 3, nullptr));
    if (PyContext_Exit(context) < 0) {
        return {};
    }
    if (!coro) {
        return {};
    }
    PyObject* method = k_create_task.key();
    PyObject* kw = k_context.key();
    if (method == nullptr || kw == nullptr) {
        return {};
    }
    PyRef kwnames = PyRef::steal(PyTuple_Pack(1, kw));
    if (!kwnames) {
        return {};
    }
    PyObject* call_args[] = {loop, coro.get(), context};
    return PyRef::steal(PyObject_VectorcallMethod(
        method, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace

void start_http_app(std::shared_ptr<HttpExchange> exchange, RequestContext request) {
    auto locals = exchange->locals();
    locals->post([exchange = std::move(exchange), request = std::move(request)]() mutable {
        const server::SharedApp& shared = *request.connection.app;
        auto start_failed = [&] {
            exchange->set_app_result(AppState::StartFailed, fail(py::fetch_python_error()));
        };
        PyRef scope = http::build_http_scope(request);
        if (!scope) {
            return start_failed();
        }
        PyRef receive = make_http_receive(exchange);
        PyRef send = make_http_send(exchange);
        if (!receive || !send) {
            return start_failed();
        }
        PyRef context = PyRef::steal(PyContext_Copy(shared.locals->context.get()));
        if (!context) {
            return start_failed();
        }
        PyRef task = call_app(shared.app.get(), shared.locals->loop.get(), context.get(),
                              scope.get(), receive.get(), send.get());
        if (!task) {
            return start_failed();
        }
        PyRef on_done = py::make_native_callback([exchange](PyObject* finished) {
            exchange->set_app_result(AppState::Finished, task_outcome(finished));
        });
        if (!on_done || !py::add_done_callback(task.get(), on_done.get())) {
            // The coroutine runs on regardless; we just cannot learn its end.
            exchange->set_app_result(AppState::Finished, fail(py::fetch_python_error()));
        }
    });
}

}  // namespace velmor::bridge
