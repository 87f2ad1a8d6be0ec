#pragma once
// One HTTP request through the ASGI application: the application started on its loop,
// driven by drive_http_request over the request's transport.

#include <asio/awaitable.hpp>
#include <memory>

#include "bridge/app_call.hpp"
#include "bridge/app_error_log.hpp"
#include "bridge/http_exchange.hpp"
#include "http/file_body.hpp"
#include "http/request_context.hpp"
#include "http/request_driver.hpp"
#include "server/shared_app.hpp"

namespace velmor::http {

// Runs the request. `exchange` must have been made for this request (with its body
// source); the caller keeps its own reference to signal a lost connection (mark_ended).
// The admission is released when the run ends (before the 500 of a failed start).
template <class Transport>
asio::awaitable<VoidResult> run_asgi_http_request(Transport& transport,
                                                  std::shared_ptr<bridge::HttpExchange> exchange,
                                                  std::shared_ptr<const RequestContext> request,
                                                  server::RequestAdmission admission) {
    const bool is_head = request->head.method.is(MethodKind::Head);
    const bool trailers_allowed = request->head.trailers_allowed;
    co_return co_await drive_http_request(
        transport, *exchange, is_head, trailers_allowed, PathsendFileOpener{},
        [&] { bridge::start_http_app(exchange, request); },
        [&] { admission.release(); },
        [&](const VoidResult& outcome) { bridge::report_request_result(exchange, request, outcome); });
}

}  // namespace velmor::http
