#pragma once
// The drive loop of one HTTP request: apply the application's events to the response
// controller while it runs, then drain what is left and close the response. Written over
// any response transport and any exchange (the shared state with the application), so it
// runs the same for every protocol and can be exercised without an interpreter.
//
// The driver never races an operation that consumes input: sends, the application's end
// and the request's end all wake it through the exchange's one notifier, and it then takes
// what is ready without waiting.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <optional>
#include <variant>

#include "common/error.hpp"
#include "http/events.hpp"
#include "http/response_driver.hpp"
#include "runtime/notifier.hpp"

namespace velmor::http {

enum class AppState : std::uint8_t { Pending, StartFailed, Finished };

// What the driver needs of the state it shares with the application.
// `take_ready(streaming, open)` gives the next event without waiting: queued events first,
// then the outbound channel while the response streams, or while it is still open (not
// complete) when the application's sends already moved to the channel.
template <class E>
concept RequestExchange = requires(E& e, bool streaming, bool open) {
    { e.take_ready(streaming, open) } -> std::same_as<std::optional<HttpOutboundEvent>>;
    { e.drop_channel_events() };
    { e.app_state() } -> std::same_as<AppState>;
    { e.take_app_result() } -> std::same_as<VoidResult>;
    { e.wake() } -> std::same_as<runtime::Notifier&>;
    { e.mark_ended() };
    { e.close_send() };
    { e.close_body() };
    { e.drop_sends_after_answer() };
};

namespace detail {

// A transport may ask to be told when the driver is about to wait with nothing ready
// (HTTP/1.1 flushes a streamed response then, so pieces are not held back while the
// application is slow; under load there is always something ready and writes coalesce).
// It returns the work to await then, or nothing when it has none.
template <class T>
concept HasIdleHook = requires(T& t) {
    { t.on_idle() } -> std::same_as<std::optional<asio::awaitable<VoidResult>>>;
};

// Whether the application's events come through the channel: while its body streams.
// (A HEAD answer that did not wait for the body's end ends the run; see drive_http_request.)
inline bool is_streaming(ResponseState state) {
    return state == ResponseState::Streaming || state == ResponseState::AwaitingTrailers;
}

// Whether the response is over for the client: receive() may report the disconnect.
inline bool is_answered(ResponseState state) {
    return state == ResponseState::Complete || state == ResponseState::HeadAnswered;
}

}  // namespace detail

// Drives one request whose application `start()` launches. `release_admission()` is
// called before the 500 of a failed start; otherwise the caller releases it when the run
// ends. Returns the request's outcome: a transport error of the closing actions, else the
// first error of the drive or drain, else the application's exception, else the
// controller's verdict on an unfinished response. `on_outcome(outcome)` sees it first,
// while later sends still succeed: whatever the application does after learning that its
// request is over comes after it.
struct IgnoreOutcome {
    void operator()(const VoidResult&) const {}
};
template <class Transport, RequestExchange Exchange, class Opener, class Start, class Release,
          class OnOutcome = IgnoreOutcome>
asio::awaitable<VoidResult> drive_http_request(Transport& transport, Exchange& ex, bool is_head,
                                               bool trailers_allowed, Opener opener, Start start,
                                               Release release_admission,
                                               OnOutcome on_outcome = {}) {
    static_assert(check_http_response_transport<Transport>());
    ResponseController controller(is_head, trailers_allowed);
    ResponseActionList actions;

    // Whatever happens, later sends fail (an early HEAD answer's are dropped for a while
    // first), waiting receives see the end, and the body channel stops holding back a
    // producer the application no longer reads. Sends close first: an application that
    // learns of the end from receive() and sends at once must see its send fail.
    struct EndOfRun {
        Exchange& ex;
        ~EndOfRun() {
            ex.close_send();
            ex.mark_ended();
            ex.close_body();
        }
    } end_of_run{ex};
    auto outcome = [&on_outcome](VoidResult result) {
        on_outcome(result);
        return result;
    };

    start();

    // Drive while the application runs.
    for (;;) {
        AppState app = ex.app_state();
        if (app == AppState::StartFailed) {
            release_admission();
            VoidResult start_error = ex.take_app_result();
            actions.clear();
            actions.push_back(response_action::InternalError{});
            VoidResult written = co_await apply_response_actions(transport, actions);
            co_return outcome(written ? std::move(start_error) : std::move(written));
        }
        if (controller.state() != ResponseState::Complete) {
            auto event = ex.take_ready(detail::is_streaming(controller.state()), true);
            if (event) {
                ResponseStep step =
                    start_http_event(transport, controller, actions, std::move(*event), opener);
                VoidResult applied;
                if (auto* pending = std::get_if<asio::awaitable<VoidResult>>(&step)) {
                    applied = co_await std::move(*pending);
                } else {
                    applied = std::move(std::get<VoidResult>(step));
                }
                if (detail::is_answered(controller.state())) {
                    ex.mark_ended();
                }
                if (!applied) {
                    // The application is left running; its end is not awaited.
                    co_return outcome(co_await finalize_response(transport, controller, actions,
                                                                 std::move(applied)));
                }
                continue;
            }
        } else {
            // A complete response takes nothing more; streamed events are taken and
            // dropped so that an application sending more never blocks on a full channel.
            ex.drop_channel_events();
        }
        if (app == AppState::Finished) {
            break;
        }
        // Nothing more is ready and the application runs on: a HEAD answer whose head is
        // known goes out now rather than when the application ends a body it may stream
        // for ever. The request is then over, and the run ends without waiting for the
        // application, as when its client leaves (receive() reports the end): the
        // connection serves its next request, or the stream's slot is free, at once. What
        // the application sends of its body is taken and dropped for a while, so that a
        // finite body ends normally and the work it does after its response runs; one that
        // sends on past that (an event stream) is told, at its next send, as one whose
        // client left (it learns of the end no other way).
        if (is_head && controller.answer_head_now(actions)) {
            VoidResult answered = co_await apply_response_actions(transport, actions);
            if (!answered) {
                co_return outcome(co_await finalize_response(transport, controller, actions,
                                                             std::move(answered)));
            }
            ex.drop_sends_after_answer();
            co_return outcome(VoidResult{});
        }
        if constexpr (detail::HasIdleHook<Transport>) {
            if (auto idle = transport.on_idle()) {
                VoidResult flushed = co_await std::move(*idle);
                if (!flushed) {
                    co_return outcome(co_await finalize_response(transport, controller, actions,
                                                                 std::move(flushed)));
                }
            }
        }
        co_await ex.wake().async_wait(asio::use_awaitable);
    }

    // The application has returned: apply what it left in the buffer, then close. After a
    // complete response only the queue is looked at, so a leftover event there (a second
    // start, say) is refused and decides the error, while the channel of a streamed
    // response is not read any more. The loop above has taken everything the application
    // sent while it ran, so an event here is rare (one behind a complete response, or one
    // a task of the application's sent after it returned): it is applied through the
    // awaited form, whose frame the loop above spares every ordinary event.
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
    ResponseStep closing =
        start_finalize_response(transport, controller, actions, std::move(result));
    if (auto* pending = std::get_if<asio::awaitable<VoidResult>>(&closing)) {
        co_return outcome(co_await std::move(*pending));
    }
    co_return outcome(std::move(std::get<VoidResult>(closing)));
}

}  // namespace velmor::http
