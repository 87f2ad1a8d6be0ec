#include "bridge/app_call.hpp"

#include "bridge/app_run_loop.hpp"
#include "bridge/shared_app.hpp"

#include "bridge/app_coroutine.hpp"
#include "bridge/app_error_log.hpp"
#include "bridge/http_callables.hpp"
#include "bridge/http_scope.hpp"
#include "py/dict_helpers.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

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

std::optional<RequestAdmission> admit_request(const ConnectionContext& connection) {
    return RequestAdmission::try_acquire(*connection.app);
}

std::shared_ptr<HttpExchange> make_http_exchange(const ConnectionContext& connection,
                                                 asio::any_io_executor executor,
                                                 http::RequestBodySource body,
                                                 RequestAdmission admission) {
    return std::make_shared<HttpExchange>(connection.app->locals, std::move(executor),
                                          std::move(body), std::move(admission));
}

void start_http_app(std::shared_ptr<HttpExchange> exchange,
                    std::shared_ptr<const RequestContext> request) {
    auto locals = exchange->locals();
    locals->post([exchange = std::move(exchange), request = std::move(request)]() mutable {
        const SharedApp& shared = *request->connection.app;
        auto start_failed = [&] {
            VoidResult error = fail(py::fetch_python_error());
            log_failure(*exchange, *request, error);
            exchange->set_app_result(AppState::StartFailed, std::move(error));
        };
        PyRef scope = build_http_scope(*request);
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
            exchange->loop_side().task = std::move(task);
        }
    });
}

}  // namespace velmor::bridge
