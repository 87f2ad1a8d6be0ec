#include "h2/serve.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "bridge/app_call.hpp"
#include "h2/stream_task.hpp"
#include "h2/websocket_stream.hpp"
#include "http/response_headers.hpp"
#include "net/socket_io.hpp"

namespace velmor::h2 {

namespace {

std::chrono::steady_clock::duration span_or_zero(const OptionalDuration& d) {
    auto span = timer_span(d);
    return span ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*span)
                : std::chrono::steady_clock::duration::zero();
}

ResponseHeaders default_answer_headers(const ServerConfig& config) {
    ResponseHeaders headers;
    auto scan = http::inspect_response_headers(headers);
    http::apply_default_response_headers_with_scan(headers, scan, config);
    return headers;
}

// Admits the connection's request streams and runs each as a task on the connection's
// thread. The tasks get copies of what they need: they may outlive the handler.
class AppStreamHandler final : public StreamHandler {
  public:
    AppStreamHandler(ConnectionContext context, asio::any_io_executor executor,
                     std::optional<http::WholeBody> upgrade_body, ShutdownReceiver shutdown)
        : context_(std::move(context)),
          executor_(std::move(executor)),
          upgrade_body_(std::move(upgrade_body)),
          shutdown_(std::move(shutdown)) {}

    // WebSocket streams (an extended CONNECT to "websocket" with version 13) are admitted
    // like requests: a session holds its admission until it ends.
    std::optional<std::uint16_t> admit(const StreamStart&) override {
        std::optional<bridge::RequestAdmission> admission = bridge::admit_request(context_);
        if (!admission) {
            return 503;
        }
        admission_ = std::move(*admission);
        return std::nullopt;
    }

    void spawn(StreamContext stream) override {
        bridge::RequestAdmission admission = std::move(admission_);
        if (stream.start.websocket) {
            ConnectionContext context = context_;
            asio::co_spawn(executor_,
                           run_websocket_stream(std::move(stream), std::move(context),
                                                std::move(admission), shutdown_),
                           asio::detached);
            return;
        }
        std::optional<http::WholeBody> body;
        if (stream.start.stream.stream_id == 1) {
            body = std::move(upgrade_body_);
            upgrade_body_.reset();
        }
        ConnectionContext context = context_;
        asio::co_spawn(executor_,
                       run_http_stream(std::move(stream), std::move(context), std::move(admission),
                                       std::move(body)),
                       asio::detached);
    }

  private:
    ConnectionContext context_;
    asio::any_io_executor executor_;
    std::optional<http::WholeBody> upgrade_body_;  // stream 1 of an h2c upgrade with a body
    bridge::RequestAdmission admission_;           // taken by admit, moved into the next spawn
    ShutdownReceiver shutdown_;                    // a copy for each WebSocket session
};

// Turns the server's shutdown into the connection's graceful shutdown (GOAWAY, drain,
// deadline) for as long as it exists. A handler waits on the watch rather than a coroutine
// beside the connection's: the connection keeps no frames for it while it is idle.
class ShutdownForward {
  public:
    ShutdownForward(ShutdownReceiver watch, std::shared_ptr<WriterIngress> ingress,
                    asio::any_io_executor executor)
        : state_(
              std::make_shared<State>(std::move(watch), std::move(ingress), std::move(executor))) {
        wait(state_);
    }
    ~ShutdownForward() {
        state_->closed = true;
        state_->cancel.emit(asio::cancellation_type::terminal);
    }
    ShutdownForward(const ShutdownForward&) = delete;
    ShutdownForward& operator=(const ShutdownForward&) = delete;

  private:
    // Shared with the pending wait's handler, which may run after the forward is gone.
    struct State {
        State(ShutdownReceiver w, std::shared_ptr<WriterIngress> i, asio::any_io_executor e)
            : watch(std::move(w)), ingress(std::move(i)), executor(std::move(e)) {}
        ShutdownReceiver watch;
        std::shared_ptr<WriterIngress> ingress;
        asio::any_io_executor executor;
        asio::cancellation_signal cancel;
        bool closed = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        State& s = *state;
        if (s.watch.current() != ShutdownState::Running) {
            s.ingress->request_shutdown();
            return;
        }
        s.watch.async_changed(asio::bind_cancellation_slot(
            s.cancel.slot(),
            asio::bind_executor(s.executor, [state](std::error_code ec, bool alive) {
                // Cancelled (the connection ended first) or the run went away without a
                // shutdown (it aborts its connections itself): nothing to forward.
                if (state->closed || ec || !alive) {
                    return;
                }
                wait(state);
            })));
    }

    std::shared_ptr<State> state_;
};

}  // namespace

ConnectionOptions connection_options(const ServerConfig& config) {
    ConnectionOptions options;
    options.limits.max_concurrent_streams = config.max_concurrent_streams;
    options.limits.header_block.max_header_block_size = config.h2_max_header_block_size;
    options.limits.header_block.max_header_list_size = config.h2_max_header_list_size;
    options.limits.max_request_body_size = config.max_request_body_size;
    options.limits.max_inbound_frame_size = config.h2_max_inbound_frame_size;
    options.timeouts.keep_alive = span_or_zero(config.timeout_keep_alive);
    options.timeouts.request_header = span_or_zero(config.timeout_request_header);
    options.timeouts.request_body_idle = span_or_zero(config.timeout_request_body_idle);
    options.timeouts.graceful_shutdown =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            timer_span(config.timeout_graceful_shutdown));
    options.answer_headers = default_answer_headers(config);
    options.refresh_answer_headers = [&config] { return default_answer_headers(config); };
    return options;
}

namespace {

// The upgrading request becomes stream 1 of the connection's options (outside the
// connection's frame, which lives as long as the connection).
void seed_upgraded_request(ConnectionOptions& options, std::optional<http::WholeBody>& upgrade_body,
                           UpgradedRequest upgrade) {
    upgrade.head.version = HttpVersion::Http2;
    if (!upgrade.body.empty()) {
        upgrade_body = http::WholeBody{std::move(upgrade.body), std::move(upgrade.held)};
    }
    options.upgrade_settings = upgrade.settings;
    StreamStart start;
    start.stream.stream_id = 1;
    start.stream.end_stream = true;  // its body, if any, is already in hand
    start.stream.head = std::move(upgrade.head);
    options.upgraded_stream = std::move(start);
}

}  // namespace

template <class Socket>
asio::awaitable<void> serve_h2_connection(Socket& socket, BytesMut buffer,
                                          ConnectionContext context, ShutdownReceiver shutdown,
                                          std::unique_ptr<UpgradedRequest> upgrade) {
    auto executor = co_await asio::this_coro::executor;
    ConnectionOptions options = connection_options(*context.config);
    options.sends = context.sends();
    std::optional<http::WholeBody> upgrade_body;
    if (upgrade) {
        seed_upgraded_request(options, upgrade_body, std::move(*upgrade));
        upgrade.reset();
    }
    auto ingress = std::make_shared<WriterIngress>();
    if (shutdown.current() != ShutdownState::Running) {
        ingress->request_shutdown();  // began before this connection got here
    }
    AppStreamHandler handler(std::move(context), executor, std::move(upgrade_body), shutdown);
    ShutdownForward forward(std::move(shutdown), ingress, executor);
    (void)co_await run_h2_connection(socket, std::move(buffer), std::move(options), handler,
                                     ingress);
}

template asio::awaitable<void> serve_h2_connection<net::TcpSocket>(
    net::TcpSocket&, BytesMut, ConnectionContext, ShutdownReceiver,
    std::unique_ptr<UpgradedRequest>);
template asio::awaitable<void> serve_h2_connection<net::UnixSocket>(
    net::UnixSocket&, BytesMut, ConnectionContext, ShutdownReceiver,
    std::unique_ptr<UpgradedRequest>);

}  // namespace velmor::h2
