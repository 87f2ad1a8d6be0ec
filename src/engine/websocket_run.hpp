#pragma once
// One WebSocket session from its validated upgrade request to its end, the same for every
// protocol: the application starts first, its decision is awaited under
// `timeout_handshake` and answered (the accept, a 403 for a close, a denial response, a
// 500 for anything else), the accepted session runs until a close, an error or the
// server's shutdown, and the application task gets `timeout_graceful_shutdown` to end
// before it is cancelled. Access-log lines: one per answer given during the handshake,
// and one per accepted session that ended in order.
//
// The transport is both halves of websocket/session/transport.hpp, plus
//     denial_transport() -> an HTTP response transport (http/response_driver.hpp) with
//         status() and bytes_sent(), over which a denial response is written; every
//         denial ends the connection or stream afterwards;
//     finish_session() -> awaitable (a connection, which closes its write side and lets
//         the connection go while the application settles), or
//     finish_session(close_sent) -> awaitable (a stream, which ends its side after the
//         close frame or resets it) and abandon() -> awaitable (a failed session's stream
//         is reset).
//
// No Python here: the bridge is reached through bridge/app_call.hpp.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/app_call.hpp"
#include "common/error.hpp"
#include "console/access_log.hpp"
#include "http/file_body.hpp"
#include "http/request_context.hpp"
#include "http/response_driver.hpp"
#include "runtime/shutdown_state.hpp"
#include "websocket/codec/decode.hpp"
#include "websocket/deflate.hpp"
#include "websocket/deflate_offer.hpp"
#include "websocket/session/handshake.hpp"
#include "websocket/session/session_loop.hpp"
#include "websocket/session/transport.hpp"

namespace velmor::engine {

// What the protocol layer hands to the session besides the request and the transport.
struct WebSocketContext {
    bridge::RequestAdmission admission;
    // The client's subprotocols in request order (no more than the handshake's check lets
    // through: websocket::kMaxRequestedSubprotocols).
    std::vector<Bytes> subprotocols;
    // permessage-deflate as agreed (only when it is enabled and the client offered one the
    // server can honour).
    std::optional<websocket::DeflateAgreement> deflate;
    // The status of the accept answer: 101 over HTTP/1.1, 200 over HTTP/2.
    std::uint16_t accept_status = 101;
};

// How the server's shutdown reads for a session.
inline websocket::ShutdownSignal classify_shutdown(const ShutdownState& state) {
    switch (state) {
        case ShutdownState::Running:
            return websocket::ShutdownSignal::Running;
        case ShutdownState::Stop:
            return websocket::ShutdownSignal::Stop;
        case ShutdownState::Restart:
            return websocket::ShutdownSignal::Restart;
    }
    return websocket::ShutdownSignal::Running;
}

// The agreement for the client's permessage-deflate offers, when the server enables it.
inline std::optional<websocket::DeflateAgreement> negotiate_deflate(const RequestHead& head,
                                                                    const ServerConfig& config) {
    if (!config.websocket_per_message_deflate || !head.meta.permessage_deflate_offered) {
        return std::nullopt;
    }
    std::vector<std::string_view> offers;
    for (const auto& header : head.headers) {
        if (header.name.known == KnownRequestHeaderName::SecWebSocketExtensions) {
            offers.push_back(header.value.view());
        }
    }
    return websocket::negotiate_per_message_deflate(offers);
}

// What a transport's denial_transport() gives: an HTTP response transport over which the
// application's denial response is written, which tells the status it answered with and
// the body bytes it sent, for the access line.
template <class T>
concept DenialHttpTransport = http::HttpResponseTransport<T> && requires(const T& transport) {
    { transport.status() } -> std::convertible_to<std::uint16_t>;
    { transport.bytes_sent() } -> std::convertible_to<std::uint64_t>;
};

// The session's access-log record, when access_log is on: the line of an answer given
// during the handshake and the line of an accepted session that ended in order. Each does
// nothing without a record.
class WebSocketAccessLogState {
  public:
    explicit WebSocketAccessLogState(std::optional<console::ActiveAccessLog> record)
        : record_(std::move(record)) {}

    // An answer without a body: the accept (101 or 200), a refusal (403), a failure (500).
    void emit_http_response(std::uint16_t status) const {
        if (record_) {
            console::emit_websocket_http_log(*record_, status);
        }
    }
    // A denial response with its status and the body bytes sent.
    void emit_denial_response(std::uint16_t status, std::uint64_t sent) const {
        if (record_) {
            console::emit_http_access_log(*record_, status, 0, sent);
        }
    }
    // The session's own time counts from the accept.
    void start_session() {
        if (record_) {
            record_->started = std::chrono::steady_clock::now();
        }
    }
    // The line of an accepted session: its status (the close code) and its byte totals.
    void emit_session(std::uint16_t status, std::uint64_t received, std::uint64_t sent) const {
        if (record_) {
            console::emit_websocket_session_log(*record_, status, received, sent);
        }
    }

  private:
    std::optional<console::ActiveAccessLog> record_;
};

// The application's decision on a WebSocket request: accept it, refuse it (403; the
// close's code and reason go nowhere), or answer it with a denial response.
using HandshakeEvent = std::variant<bridge::ws_outbound::Accept, bridge::ws_outbound::Close,
                                    bridge::ws_outbound::ResponseStart>;

namespace detail {

using Clock = std::chrono::steady_clock;

// The application's first event as its decision; nothing for an event that decides
// nothing (a message, a response body).
inline std::optional<HandshakeEvent> as_handshake_event(bridge::WebSocketOutboundEvent& event) {
    if (auto* accept = std::get_if<bridge::ws_outbound::Accept>(&event)) {
        return HandshakeEvent(std::move(*accept));
    }
    if (auto* close = std::get_if<bridge::ws_outbound::Close>(&event)) {
        return HandshakeEvent(std::move(*close));
    }
    if (auto* start = std::get_if<bridge::ws_outbound::ResponseStart>(&event)) {
        return HandshakeEvent(std::move(*start));
    }
    return std::nullopt;
}

// Waits for the next wake-up of the exchange (a send, the application's end) or the
// deadline, whichever comes first; true when the deadline passed.
inline asio::awaitable<bool> wait_wake_or(bridge::RunningWebSocketApp& exchange,
                                          asio::steady_timer& timer) {
    using asio::experimental::deferred;
    const auto executor = co_await asio::this_coro::executor;
    auto wake = websocket::detail::bound_wait<void(std::error_code)>(
        executor, [&exchange](auto handler) { exchange.wake().async_wait(std::move(handler)); });
    auto [order, wake_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(std::move(wake),
                                                         timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 1 && !timer_ec;
}

// Waits until the application task has ended, at most `limit`; true when it ended.
inline asio::awaitable<bool> wait_app_end(bridge::RunningWebSocketApp& exchange,
                                          std::chrono::nanoseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    bool ended = true;
    while (exchange.app_state() == http::AppState::Pending) {
        // (No co_await inside a condition: g++ 12 miscompiles it.)
        const bool timed_out = co_await wait_wake_or(exchange, timer);
        if (timed_out) {
            ended = exchange.app_state() != http::AppState::Pending;
            break;
        }
    }
    co_return ended;
}

// Cancels the application task and waits for its end (bounded by `limit`, so an
// application that swallows its cancellation cannot hold the connection).
inline asio::awaitable<void> abort_app_task(bridge::RunningWebSocketApp& exchange,
                                            std::chrono::nanoseconds limit) {
    if (exchange.app_state() != http::AppState::Pending) {
        co_return;
    }
    exchange.link().abort_app();
    co_await wait_app_end(exchange, limit);
}

// Gives the application task `limit` to end: its error when it ended with one; success
// when it ended well, was already joined, or had to be cancelled.
inline asio::awaitable<VoidResult> settle_app_task(bridge::RunningWebSocketApp& exchange,
                                                   std::chrono::nanoseconds limit, bool joined) {
    if (joined || exchange.app_state() != http::AppState::Pending) {
        co_return VoidResult{};
    }
    const bool ended = co_await wait_app_end(exchange, limit);
    VoidResult result;
    if (ended) {
        result = exchange.take_app_result();
    } else {
        co_await abort_app_task(exchange, limit);
    }
    co_return result;
}

// The answer to a handshake that cannot go on: 500, the application stopped, the line.
template <class Transport>
asio::awaitable<VoidResult> fail_handshake(Transport& transport,
                                           bridge::RunningWebSocketApp& exchange,
                                           const WebSocketAccessLogState& log,
                                           std::chrono::nanoseconds limit, VelmorError error) {
    exchange.close_handshake();
    VoidResult written = co_await transport.send_internal_error_response();
    if (!written) {
        co_return written;
    }
    co_await abort_app_task(exchange, limit);
    log.emit_http_response(500);
    co_return fail(std::move(error));
}

// The application's decision: its first event, or the error of a handshake that cannot go
// on (its end, an event that is no decision, the deadline); `joined` is set when the
// application's result was taken.
struct HandshakeDecision {
    std::optional<HandshakeEvent> event;
    std::optional<VelmorError> error;
    bool start_failed = false;
};

inline asio::awaitable<HandshakeDecision> receive_handshake_event(
    bridge::RunningWebSocketApp& exchange, std::chrono::nanoseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    for (;;) {
        if (auto event = exchange.take_handshake_event()) {
            if (auto decided = as_handshake_event(*event)) {
                co_return HandshakeDecision{std::move(decided)};
            }
            co_return HandshakeDecision{
                std::nullopt,
                bridge::unexpected_event(WebSocketEventContext::BeforeHandshake, *event)};
        }
        switch (exchange.app_state()) {
            case http::AppState::Pending:
                break;
            case http::AppState::StartFailed: {
                VoidResult result = exchange.take_app_result();
                co_return HandshakeDecision{std::nullopt, std::move(result.error()), true};
            }
            case http::AppState::Finished: {
                VoidResult result = exchange.take_app_result();
                co_return HandshakeDecision{
                    std::nullopt, result ? VelmorError(WebSocketError::of(
                                               WebSocketErrorKind::AppReturnedBeforeHandshake))
                                         : std::move(result.error())};
            }
        }
        const bool timed_out = co_await wait_wake_or(exchange, timer);
        if (timed_out) {
            co_return HandshakeDecision{
                std::nullopt,
                VelmorError(WebSocketError::of(WebSocketErrorKind::HandshakeTimedOut))};
        }
    }
}

// A denial response: the start, then the application's body events through the HTTP
// response controller, until the response is complete or the application ends. The
// result, the body bytes sent and whether the application's result was taken.
struct DenialOutcome {
    VoidResult result;
    bool joined = false;
};

template <DenialHttpTransport Http>
asio::awaitable<DenialOutcome> drive_denial_response(Http& http,
                                                     bridge::RunningWebSocketApp& exchange,
                                                     bridge::ws_outbound::ResponseStart start) {
    http::ResponseController controller(false, false);
    http::ResponseActionList actions;
    DenialOutcome out;
    // Events are built into named objects before each co_await: g++ 12 destroys
    // temporaries of a co_await's full expression twice.
    http::http_outbound::Start head;
    head.status = start.status;
    head.headers = std::move(start.headers);
    http::HttpOutboundEvent first(std::move(head));
    VoidResult step = co_await http::apply_http_event(http, controller, actions, std::move(first),
                                                      http::PathsendFileOpener{});
    if (!step) {
        out.result = std::move(step);
        co_return out;
    }
    asio::steady_timer never(co_await asio::this_coro::executor);
    never.expires_at(detail::Clock::time_point::max());
    VoidResult outcome;
    for (;;) {
        if (controller.state() == http::ResponseState::Complete) {
            co_return out;
        }
        if (auto event = exchange.take_handshake_event()) {
            auto* body = std::get_if<bridge::ws_outbound::ResponseBody>(&*event);
            if (body == nullptr) {
                outcome = fail(
                    bridge::unexpected_event(WebSocketEventContext::DuringDenialResponse, *event));
                break;
            }
            http::http_outbound::Body piece;
            piece.body = std::move(body->body);
            piece.more_body = body->more_body;
            http::HttpOutboundEvent next(std::move(piece));
            step = co_await http::apply_http_event(http, controller, actions, std::move(next),
                                                   http::PathsendFileOpener{});
            if (!step) {
                outcome = std::move(step);
                break;
            }
            continue;
        }
        if (exchange.app_state() != http::AppState::Pending) {
            out.joined = true;
            outcome = exchange.take_app_result();
            break;
        }
        co_await wait_wake_or(exchange, never);
    }
    out.result = co_await http::finalize_response(http, controller, actions, std::move(outcome));
    co_return out;
}

// The handshake: the application's decision, awaited and answered. Nothing once the accept
// is written and the session is to run; otherwise the result of the whole run (a refusal,
// a denial response, a failure). A coroutine of its own, so that what the handshake holds
// (the decision, the accept's headers, a denial's response state) is gone while the
// session runs.
template <class Transport>
asio::awaitable<std::optional<VoidResult>> answer_handshake(
    Transport& transport, const std::shared_ptr<bridge::RunningWebSocketApp>& exchange,
    const std::shared_ptr<const RequestContext>& request, const WebSocketContext& ws,
    std::vector<Bytes> requested, WebSocketAccessLogState& log) {
    const ServerConfig& config = *request->connection.config;
    const auto graceful = timer_span(config.timeout_graceful_shutdown);
    HandshakeDecision decision =
        co_await receive_handshake_event(*exchange, timer_span(config.timeout_handshake));
    if (decision.start_failed) {
        // The application could not be called: there is nobody to answer for.
        co_return fail(std::move(*decision.error));
    }
    if (decision.error) {
        bridge::report_request_result(*exchange, request, std::unexpected(*decision.error));
        co_return co_await fail_handshake(transport, *exchange, log, graceful,
                                          std::move(*decision.error));
    }
    auto& event = *decision.event;

    if (std::holds_alternative<bridge::ws_outbound::Close>(event)) {
        exchange->close_handshake();
        VoidResult written = co_await transport.send_empty_response(403);
        if (!written) {
            co_return written;
        }
        log.emit_http_response(403);
        co_return co_await settle_app_task(*exchange, graceful, false);
    }
    if (auto* start = std::get_if<bridge::ws_outbound::ResponseStart>(&event)) {
        auto http = transport.denial_transport();
        DenialOutcome denial = co_await drive_denial_response(http, *exchange, std::move(*start));
        exchange->close_handshake();
        if (!denial.result) {
            // A refused event, a return before the denial's body ended: logged as for an
            // HTTP response (a failure of the connection is not).
            bridge::report_request_result(*exchange, request, denial.result);
            co_return std::move(denial.result);
        }
        log.emit_denial_response(http.status(), http.bytes_sent());
        co_return co_await settle_app_task(*exchange, graceful, denial.joined);
    }

    auto& accept = std::get<bridge::ws_outbound::Accept>(event);
    std::optional<std::string_view> chosen;
    if (accept.subprotocol) {
        chosen = *accept.subprotocol;
    }
    auto completed = websocket::complete_accept_headers(
        requested, chosen, std::move(accept.headers), ws.deflate, config);
    if (!completed) {
        co_return co_await fail_handshake(transport, *exchange, log, graceful,
                                          std::move(completed.error()));
    }
    exchange->begin_accepted();
    VoidResult written = co_await transport.send_accept_response(*completed);
    if (!written) {
        co_return written;
    }
    log.emit_http_response(ws.accept_status);
    log.start_session();
    co_return std::nullopt;
}

// The application's end after its accepted session (`settled`: its error, when it ended
// with one that is news).
inline asio::awaitable<void> settle_after_session(bridge::RunningWebSocketApp& exchange,
                                                  std::chrono::nanoseconds limit, bool joined,
                                                  VoidResult& settled) {
    if (exchange.link().abort_requested()) {
        // The session stopped the application itself (a missed pong, a protocol error of
        // the peer, a refused close): its end is awaited, its outcome is no news.
        co_await wait_app_end(exchange, limit);
    } else {
        settled = co_await settle_app_task(exchange, limit, joined);
    }
}

// The end of an accepted session, once the application knows it: the stream or
// connection ended, the application settled and the session's line written. In a coroutine of its
// own, so that its locals are not in the session's frame while the session runs.
template <class Transport>
asio::awaitable<VoidResult> finish_websocket(
    Transport& transport, const std::shared_ptr<bridge::RunningWebSocketApp>& exchange,
    const std::shared_ptr<const RequestContext>& request,
    websocket::AcceptedSessionOutcome& outcome, const WebSocketAccessLogState& log) {
    const auto graceful = timer_span(request->connection.config->timeout_graceful_shutdown);
    if (outcome.ending == websocket::AcceptedSessionOutcome::Ending::Failed) {
        // Broken off: nothing is written and the connection or stream goes at once; an
        // application still running is cancelled after the graceful time (run_websocket's
        // hold), without the session waiting for it.
        if constexpr (requires { transport.abandon(); }) {
            co_await transport.abandon();
        }
        co_return std::move(outcome.result);
    }
    VoidResult settled;
    if constexpr (requires { transport.finish_session(); }) {
        // The connection ends while the application settles, not after it.
        using namespace asio::experimental::awaitable_operators;
        co_await (transport.finish_session() &&
                  settle_after_session(*exchange, graceful, outcome.app_joined, settled));
    } else {
        // A stream transport ends its side in order; when the connection is gone there is
        // nothing left to end, and the application is settled all the same.
        (void)co_await transport.finish_session(outcome.close_sent);
        co_await settle_after_session(*exchange, graceful, outcome.app_joined, settled);
    }
    if (!settled) {
        co_return settled;
    }
    log.emit_session(outcome.status, outcome.received_bytes, outcome.sent_bytes);
    co_return std::move(outcome.result);
}

}  // namespace detail

// Runs one WebSocket session over `transport` (which lives at least as long as the call).
template <class Transport, class S>
asio::awaitable<VoidResult> run_websocket(Transport& transport,
                                          std::shared_ptr<RequestContext> request,
                                          WebSocketContext ws,
                                          websocket::ShutdownWatchRef<S> shutdown) {
    static_assert(websocket::WebSocketHandshakeTransport<Transport>,
                  "run_websocket: the transport must give the handshake's answers");
    static_assert(websocket::AcceptedWebSocketTransport<Transport>,
                  "run_websocket: the transport must carry an accepted session");
    const ConnectionContext& connection = request->connection;
    const ServerConfig& config = *connection.config;
    const RequestHead& head = request->head;
    const auto graceful = timer_span(config.timeout_graceful_shutdown);

    WebSocketAccessLogState log(config.access_log
                                    ? std::optional(console::ActiveAccessLog::make(
                                          head.method, head.target, head.version,
                                          request->overrides.client, connection.info()))
                                    : std::nullopt);
    std::vector<Bytes> requested = ws.subprotocols;
    // An HTTP/2 stream's session names its stream, for the connection to park its backlog
    // while the stream waits for its own window.
    std::uint32_t stream_id = 0;
    if constexpr (requires { transport.stream_id(); }) {
        stream_id = transport.stream_id();
    }
    auto exchange = bridge::make_running_websocket_app(
        connection, co_await asio::this_coro::executor, std::move(ws.admission), stream_id);
    // Whatever the path: the application's receive() learns the end, its sends are refused,
    // an application still running gets the graceful time before it is cancelled (a session
    // that broke off, or whose answer could not be written, does not wait for it; one that
    // settled it may have found it ignoring the cancellation), and the session's hold on
    // the admission ends.
    struct SessionHold {
        bridge::RunningWebSocketApp& exchange;
        std::chrono::nanoseconds grace;
        ~SessionHold() {
            exchange.close_handshake();
            exchange.cancel_after(grace);
            exchange.release_network_hold();
        }
    } hold{*exchange, graceful};
    bridge::start_websocket_app(exchange, request, std::move(ws.subprotocols));

    std::optional<VoidResult> answered = co_await detail::answer_handshake(
        transport, exchange, request, ws, std::move(requested), log);
    if (answered) {
        co_return std::move(*answered);
    }

    // A transport that copies the session's frames on their way (HTTP/2 gathers them into
    // DATA frames its connection queues) charges its copies to the session's send backlog,
    // as the application's payloads were: the bound then holds across its queues too.
    if constexpr (requires { transport.charge_writes_to(exchange->link().send_backlog()); }) {
        transport.charge_writes_to(exchange->link().send_backlog());
    }
    websocket::SessionSettings settings{
        websocket::message_size_limit(config.websocket_max_message_size),
        timer_span(config.websocket_ping_interval), timer_span(config.websocket_ping_timeout),
        graceful};
    websocket::AcceptedSessionOutcome outcome;
    if (ws.deflate) {
        auto mode = websocket::PerMessageDeflateEnabled::create(*ws.deflate);
        if (!mode) {
            co_return fail(std::move(mode.error()));
        }
        outcome = co_await websocket::run_accepted_session(transport, exchange->link(),
                                                           std::move(*mode), settings, shutdown);
    } else {
        outcome = co_await websocket::run_accepted_session(transport, exchange->link(),
                                                           websocket::PerMessageDeflateDisabled{},
                                                           settings, shutdown);
    }
    // Whatever the ending, the application's receive() now gives the disconnect (the
    // session's own, or 1005) rather than waiting for a session that is over.
    exchange->link().detach_session();
    // An event with no place after the accept is the application's own failure: logged
    // like one, whatever became of the session.
    bridge::report_request_result(*exchange, request, outcome.result);
    co_return co_await detail::finish_websocket(transport, exchange, request, outcome, log);
}

}  // namespace velmor::engine
