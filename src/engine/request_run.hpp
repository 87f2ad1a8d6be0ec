#pragma once
// One HTTP request from its parsed head to its end, the same for every protocol: the
// refusal of a declared body over `max_request_body_size` (413), the admission under
// `limit_concurrency` (503 when none is free), the access-log record and line, the
// exchange with its body source, and the application run driven over the request's
// response transport. HTTP/1.1 runs each request of a connection through it; an HTTP/2
// stream task runs its stream's request through it.
//
// What differs between protocols comes in through two parameters:
//
// - the transport: a response transport (http/response_driver.hpp) plus
//     refuse(std::uint16_t status) -> asio::awaitable<VoidResult>
//         an answer the server makes itself, empty body; nothing more of the request is
//         served (HTTP/1.1 closes the connection after it);
//     status() -> std::uint16_t      the response status sent, 0 while none
//     bytes_sent() -> std::uint64_t  body bytes of the response that went out
//   and optionally flush_after_failure() (called once when the request fails, before the
//   access-log line, so the line counts what the failure still let out); its idle hook
//   (on_idle, see http/request_driver.hpp) is also how HTTP/1.1 ends a run whose client
//   left, without waiting for the application, which runs on abandoned;
//
// - the input side, what the protocol reads while the application runs:
//     body_source() -> http::RequestBodySource             called once, before the run
//     run_beside(exchange, run) -> asio::awaitable<InputOutcome>
//         awaits `run` (the application run; an asio::awaitable<VoidResult>) while it
//         feeds the body to the exchange or watches for a lost client
//         (exchange->mark_ended()), and reads what is left of the body afterwards;
//     received() -> std::uint64_t                          body bytes received
//
// No Python here: the bridge is reached through bridge/app_call.hpp.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "bridge/app_call.hpp"
#include "common/error.hpp"
#include "console/access_log.hpp"
#include "http/file_body.hpp"
#include "http/request_context.hpp"
#include "http/request_driver.hpp"

namespace velmor::engine {

// What the input side reports when the run is over.
struct InputOutcome {
    // The run's result, or the input's failure when reading failed.
    VoidResult result;
    // The body went over `max_request_body_size` while it was read.
    bool body_over_limit = false;
};

template <class T>
concept RequestTransport = requires(T& t, std::uint16_t status) {
    { t.refuse(status) } -> std::same_as<asio::awaitable<VoidResult>>;
    { t.status() } -> std::same_as<std::uint16_t>;
    { t.bytes_sent() } -> std::same_as<std::uint64_t>;
};

template <class I>
concept RequestInputSide = requires(I& i, std::shared_ptr<bridge::HttpExchange> exchange,
                                    asio::awaitable<VoidResult> run) {
    { i.body_source() } -> std::same_as<http::RequestBodySource>;
    { i.run_beside(exchange, std::move(run)) } -> std::same_as<asio::awaitable<InputOutcome>>;
    { i.received() } -> std::same_as<std::uint64_t>;
};

struct RequestRunOutcome {
    VoidResult result;
    // The server answered on its own (413 or 503) and served nothing more.
    bool refused = false;
};

namespace detail {

template <class T>
concept HasFailureFlush = requires(T& t) { t.flush_after_failure(); };

// The admission a request runs under: the one the protocol took (moved from), or a new
// one. Made where it is stored, rather than assigned into place from a temporary.
inline std::optional<bridge::RequestAdmission> take_admission(bridge::RequestAdmission* admitted,
                                                              const ConnectionContext& connection) {
    if (admitted != nullptr) {
        return std::move(*admitted);
    }
    return bridge::admit_request(connection);
}

// Writes the access-log line of a request whose run unwinds with an exception (see
// run_request), when a record was made and a status went out. Its destructor runs while
// the caller's transport and input still live: they are in the frames the exception
// unwinds next.
template <class Transport, class Input>
class LineOnUnwind {
  public:
    LineOnUnwind(const std::optional<console::ActiveAccessLog>& record, Transport& transport,
                 Input& input)
        : record_(record),
          transport_(transport),
          input_(input),
          unwinding_(std::uncaught_exceptions()) {}
    LineOnUnwind(const LineOnUnwind&) = delete;
    LineOnUnwind& operator=(const LineOnUnwind&) = delete;
    ~LineOnUnwind() {
        // A frame destroyed without an exception (the runtime dropping its work) writes
        // nothing: nothing says that the objects around it still live then.
        if (!armed_ || std::uncaught_exceptions() <= unwinding_ || !record_ ||
            transport_.status() == 0) {
            return;
        }
        try {
            console::emit_http_access_log(*record_, transport_.status(), input_.received(),
                                          transport_.bytes_sent());
        } catch (...) {
            // Nothing may escape a destructor run by unwinding; a line is not worth a crash.
        }
    }
    void disarm() { armed_ = false; }

  private:
    const std::optional<console::ActiveAccessLog>& record_;
    Transport& transport_;
    Input& input_;
    int unwinding_;
    bool armed_ = true;
};

}  // namespace detail

// The application run of one request: started on its loop, driven over the transport.
// The network side's hold on the admission ends with it (before the 500 of a failed
// start); the application's own hold ends when its task does.
template <class Transport>
asio::awaitable<VoidResult> run_http_app(Transport& transport,
                                         std::shared_ptr<bridge::HttpExchange> exchange,
                                         std::shared_ptr<RequestContext> request) {
    // Also when the run is cancelled (the input side failed first) and unwinds.
    struct NetworkHold {
        bridge::HttpExchange& exchange;
        ~NetworkHold() { exchange.release_network_hold(); }
    } hold{*exchange};
    const bool is_head = request->head.method.is(MethodKind::Head);
    const bool trailers_allowed = request->head.trailers_allowed;
    if (is_head) {
        exchange->wake_on_start();
    }
    co_return co_await http::drive_http_request(
        transport, *exchange, is_head, trailers_allowed, http::PathsendFileOpener{},
        [&] { bridge::start_asgi_http_request(exchange, request); },
        [&] { exchange->release_network_hold(); },
        [&](const VoidResult& outcome) {
            bridge::report_request_result(*exchange, request, outcome);
        });
}

// Runs one request. The transport and the input side live at least as long as the run.
// `admitted` is an admission the protocol took before the run (HTTP/2 decides it when the
// stream opens), moved from; without one the run takes its own.
template <RequestTransport Transport, RequestInputSide Input>
asio::awaitable<RequestRunOutcome> run_request(Transport& transport, Input& input,
                                               std::shared_ptr<RequestContext> request,
                                               bridge::RequestAdmission* admitted = nullptr) {
    const ConnectionContext& connection = request->connection;
    const ServerConfig& config = *connection.config;
    const RequestHead& head = request->head;

    // A declared body over the limit is refused before anything else happens.
    if (config.max_request_body_size != 0 && head.meta.content_length &&
        *head.meta.content_length > config.max_request_body_size) {
        co_return RequestRunOutcome{co_await transport.refuse(413), true};
    }
    std::optional<bridge::RequestAdmission> admission =
        detail::take_admission(admitted, connection);
    if (!admission) {
        co_return RequestRunOutcome{co_await transport.refuse(503), true};
    }
    std::optional<console::ActiveAccessLog> record;
    if (config.access_log) {
        record = console::ActiveAccessLog::make(head.method, head.target, head.version,
                                                request->overrides.client, connection.info());
    }
    // An HTTP/2 stream's response names its stream, for the connection to park its backlog
    // while the stream waits for its own window.
    std::uint32_t stream_id = 0;
    if constexpr (requires { transport.stream_id(); }) {
        stream_id = transport.stream_id();
    }
    auto exchange =
        bridge::make_http_exchange(connection, co_await asio::this_coro::executor,
                                   input.body_source(), std::move(*admission), stream_id);
    // A run cut by the cancellation of its whole connection (HTTP/1.1 at a stop's graceful
    // deadline) does not come back here: the cancellation unwinds it with an exception. Its
    // line is written on the way out, as an HTTP/2 stream cut there writes its own.
    detail::LineOnUnwind<Transport, Input> cut_line{record, transport, input};
    InputOutcome outcome =
        co_await input.run_beside(exchange, run_http_app(transport, exchange, request));
    cut_line.disarm();
    if (outcome.body_over_limit && transport.status() == 0) {
        // Nothing was answered yet: refuse with 413 instead.
        co_return RequestRunOutcome{co_await transport.refuse(413), true};
    }
    if (!outcome.result) {
        if constexpr (detail::HasFailureFlush<Transport>) {
            transport.flush_after_failure();
        }
    }
    if (record && transport.status() != 0) {
        console::emit_http_access_log(*record, transport.status(), input.received(),
                                      transport.bytes_sent());
    }
    co_return RequestRunOutcome{std::move(outcome.result)};
}

}  // namespace velmor::engine
