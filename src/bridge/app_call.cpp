#include "bridge/app_call.hpp"

#include "bridge/app_coroutine.hpp"
#include "bridge/app_error_log.hpp"
#include "bridge/http_callables.hpp"
#include "http/scope.hpp"
#include "py/dict_helpers.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

py::StaticPyKey k_create_task("create_task");
py::StaticPyKey k_context("context");

// Calls app(scope, receive, send) inside `context` and schedules the coroutine, wrapped so
// that `on_done` learns its outcome, as a task of `loop` in the same context. Returns the
// task, or empty with an exception set (`on_done` is then not called).
PyRef call_app(PyObject* app, PyObject* loop, PyObject* context, PyObject* scope,
               PyObject* receive, PyObject* send, AppOutcome on_done) {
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
    PyRef wrapped = wrap_app_coroutine(std::move(coro), std::move(on_done));
    if (!wrapped) {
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
    PyObject* call_args[] = {loop, wrapped.get(), context};
    return PyRef::steal(PyObject_VectorcallMethod(
        method, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// Logs an application exception (not a cancellation or an exit: those are not failures of
// the application's code) for the request.
void log_failure(HttpExchange& exchange, const RequestContext& request, const VoidResult& outcome) {
    if (outcome) {
        return;
    }
    const auto* python = outcome.error().get_if<PythonError>();
    auto* exc = python != nullptr ? static_cast<PyObject*>(python->exception.get()) : nullptr;
    if (exc != nullptr && PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
        log_app_exception(exchange, request, exc);
    }
}

}  // namespace

void start_http_app(std::shared_ptr<HttpExchange> exchange,
                    std::shared_ptr<const RequestContext> request) {
    auto locals = exchange->locals();
    locals->post([exchange = std::move(exchange), request = std::move(request)]() mutable {
        const server::SharedApp& shared = *request->connection.app;
        auto start_failed = [&] {
            VoidResult error = fail(py::fetch_python_error());
            log_failure(*exchange, *request, error);
            exchange->set_app_result(AppState::StartFailed, std::move(error));
        };
        PyRef scope = http::build_http_scope(*request);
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
        // The outcome is reported from inside the task's last step; the exchange keeps the
        // task referenced until then (asyncio itself holds running tasks only weakly).
        PyRef task = call_app(shared.app.get(), shared.locals->loop.get(), context.get(),
                              scope.get(), receive.get(), send.get(),
                              [exchange, request](VoidResult outcome) {
                                  log_failure(*exchange, *request, outcome);
                                  exchange->set_app_result(AppState::Finished, std::move(outcome));
                              });
        if (!task) {
            return start_failed();
        }
        if (exchange->app_state() == AppState::Pending) {
            exchange->app_task = std::move(task);
        }
    });
}

}  // namespace velmor::bridge
