#pragma once
// One HTTP request through the ASGI application, over any response transport: start the
// application (on its loop), apply its events to the response controller while it runs,
// then drain what is left and close the response.
//
// The driver never races an operation that consumes input: sends, the application's end
// and the request's end all wake it through the exchange's one notifier, and it then takes
// what is ready without waiting.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "bridge/app_call.hpp"
#include "bridge/http_exchange.hpp"
#include "http/file_body.hpp"
#include "http/request_context.hpp"
#include "http/response_driver.hpp"
#include "server/shared_app.hpp"

namespace velmor::http {

namespace detail {

// A transport may ask to be told when the driver is about to wait with nothing ready
// (HTTP/1.1 flushes a streamed response then, so pieces are not held back while the
// application is slow; under load there is always something ready and writes coalesce).
template <class T>
concept HasIdleHook = requires(T& t) {
    { t.on_idle() } -> std::same_as<asio::awaitable<VoidResult>>;
};

inline bool is_streaming(ResponseState state) {
    return state == ResponseState::Streaming || state == ResponseState::AwaitingTrailers;
}

}  // namespace detail

// Runs the request. `exchange` must have been made for this request (with its body
// source); the caller keeps its own reference to signal a lost connection (mark_ended).
// The admission is released when the run ends (before the 500 of a failed start).
template <class Transport>
asio::awaitable<VoidResult> run_asgi_http_request(Transport& transport,
                                                  std::shared_ptr<bridge::HttpExchange> exchange,
                                                  RequestContext request,
                                                  server::RequestAdmission admission) {
    static_assert(check_http_response_transport<Transport>());
    ResponseController controller(request.head.method.is(MethodKind::Head),
                                  request.head.trailers_allowed);
    ResponseActionList actions;
    PathsendFileOpener opener;
    bridge::HttpExchange& ex = *exchange;

    // Whatever happens, later sends fail, waiting receives see the end, and the body
    // channel stops holding back a producer the application no longer reads.
    struct EndOfRun {
        bridge::HttpExchange& ex;
        ~EndOfRun() {
            ex.mark_ended();
            ex.close_send();
            ex.close_body();
        }
    } end_of_run{ex};

    bridge::start_http_app(exchange, std::move(request));

    // Drive while the application runs.
    for (;;) {
        bridge::AppState app = ex.app_state();
        if (app == bridge::AppState::StartFailed) {
            admission.release();
            VoidResult start_error = ex.take_app_result();
            VoidResult written = co_await transport.send_internal_error_response();
            co_return written ? std::move(start_error) : std::move(written);
        }
        if (controller.state() != ResponseState::Complete) {
            auto event = ex.take_ready(detail::is_streaming(controller.state()), true);
            if (event) {
                VoidResult applied =
                    co_await apply_http_event(transport, controller, actions, std::move(*event), opener);
                if (controller.state() == ResponseState::Complete) {
                    ex.mark_ended();
                }
                if (!applied) {
                    // The application is left running; its end is not awaited.
                    co_return co_await finalize_response(transport, controller, actions,
                                                         std::move(applied));
                }
                continue;
            }
        } else {
            // A complete response takes nothing more; streamed events are taken and
            // dropped so that an application sending more never blocks on a full channel.
            ex.drop_channel_events();
        }
        if (app == bridge::AppState::Finished) {
            break;
        }
        if constexpr (detail::HasIdleHook<Transport>) {
            VoidResult flushed = co_await transport.on_idle();
            if (!flushed) {
                co_return co_await finalize_response(transport, controller, actions,
                                                     std::move(flushed));
            }
        }
        co_await ex.wake().async_wait(asio::use_awaitable);
    }

    // The application has returned: apply what it left in the buffer, then close. After a
    // complete response only the queue is looked at, so a leftover event there (a second
    // start, say) is refused and decides the error, while the channel of a streamed
    // response is not read any more.
    VoidResult result = ex.take_app_result();
    while (auto event = ex.take_ready(detail::is_streaming(controller.state()),
                                      controller.state() != ResponseState::Complete)) {
        VoidResult applied =
            co_await apply_http_event(transport, controller, actions, std::move(*event), opener);
        if (!applied) {
            result = std::move(applied);
            break;
        }
    }
    co_return co_await finalize_response(transport, controller, actions, std::move(result));
}

}  // namespace velmor::http
