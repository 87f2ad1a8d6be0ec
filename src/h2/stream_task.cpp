#include "h2/stream_task.hpp"

#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <utility>

#include "engine/request_run.hpp"
#include "http/request_input.hpp"
#include "net/socket_io.hpp"
#include "runtime/async_util.hpp"

namespace velmor::h2 {

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> keep_result(asio::awaitable<VoidResult> run, VoidResult* out) {
    *out = co_await std::move(run);
}

// The request's input side over HTTP/2: the stream's body items forwarded to the
// application's channel while it runs, and the stream watched for a reset (by the peer, a
// timeout or the server) or the end of the connection. Either ends the run: the
// application's receive() then gives "http.disconnect" and its sends raise OSError.
class H2RequestInput {
  public:
    H2RequestInput(BodySource& body, WriterHandle& writer, H2HttpTransport& transport,
                   bool has_body, bool count_bytes, std::optional<http::WholeBody> whole_body)
        : body_(body),
          writer_(writer),
          transport_(transport),
          has_body_(has_body),
          count_bytes_(count_bytes),
          whole_body_(std::move(whole_body)) {}

    http::RequestBodySource body_source() {
        if (whole_body_) {
            received_ = whole_body_->data.size();
            // Handed over as the one item of a channel, so that its charge lasts until the
            // application takes it, and a reset drops it (close_body) rather than keep it
            // for an application that may never read.
            http::RequestInput whole = http::prepare_request_input(false);
            http::StreamInput item = http::StreamInput::chunk(std::move(whole_body_->data),
                                                              std::move(whole_body_->held));
            item.last = true;
            whole_body_.reset();
            // Its account learns when the application begins, as a streaming body's does.
            whole.sender->report_demand_to(body_.demand());
            (void)whole.sender->try_send(item);  // an empty channel has room
            return http::RequestBodySource::streaming(std::move(*whole.receiver),
                                                      http::kStreamBodyReadAhead);
        }
        if (!has_body_) {
            return http::RequestBodySource::empty();
        }
        input_ = http::prepare_request_input(count_bytes_);
        // The connection reads for a stream whose application waits with nothing to take,
        // even while it holds as much as it may for the others.
        input_.sender->report_demand_to(body_.demand());
        return http::RequestBodySource::streaming(std::move(*input_.receiver),
                                                  http::kStreamBodyReadAhead);
    }

    asio::awaitable<engine::InputOutcome> run_beside(std::shared_ptr<bridge::HttpExchange> exchange,
                                                     asio::awaitable<VoidResult> run) {
        if (!input_.sender) {
            bridge::HttpExchange& ex = *exchange;  // the run holds it too
            VoidResult result = co_await run_watching_reset(std::move(exchange), std::move(run));
            co_await until_start_taken(ex);
            co_return engine::InputOutcome{std::move(result)};
        }
        // Stays a failure when the stream went away before the run ended.
        VoidResult result = fail(H2Error::of(H2ErrorKind::StreamChannelClosed));
        co_await (keep_result(std::move(run), &result) || watch_stream());
        input_.sender.reset();
        if (input_.body_bytes) {
            received_ = input_.body_bytes->load();
        }
        co_await until_start_taken(*exchange);
        co_return engine::InputOutcome{std::move(result)};
    }

    std::uint64_t received() const { return received_; }

  private:
    // A run that ended before the loop took its start (the stream was reset in the read
    // that opened it, or while the start waited in the loop's queue) ends once the loop
    // has: it skips the start, the call being over, and wakes the driver. Until then the
    // stream's task lives and counts against the connection's streams, so that a client
    // resetting what it opens cannot queue starts faster than the loop takes them.
    static asio::awaitable<void> until_start_taken(bridge::HttpExchange& exchange) {
        while (exchange.start_pending()) {
            co_await exchange.wake().async_wait(asio::use_awaitable);
        }
    }

    // Shared with the pending wait, which may complete after the run; once `active` is false
    // it touches nothing else.
    struct ResetWatch {
        ResetWatch(std::shared_ptr<bridge::HttpExchange> e, H2HttpTransport& t)
            : exchange(std::move(e)), transport(&t) {}
        std::shared_ptr<bridge::HttpExchange> exchange;
        H2HttpTransport* transport;  // the run's; used only while `active`
        runtime::Notifier reset;
        bool active = true;
    };

    struct ResetSeen {
        std::shared_ptr<ResetWatch> watch;
        void operator()(std::error_code ec) const {
            if (!ec && watch->active) {
                // As when the run is cancelled: nothing more can go out, and a whole body
                // the application has not taken is not kept for it.
                watch->exchange->close_send();
                watch->exchange->release_network_hold();
                watch->exchange->mark_ended();
                watch->exchange->close_body();
                // The driver ends the run at once; an application still running is left
                // to the bound on abandoned runs.
                watch->transport->stream_gone();
                watch->exchange->wake_driver();
            }
        }
    };

    // Without a body to forward, a reset only has to reach the application and the driver:
    // the exchange is marked ended (its receive() gives "http.disconnect", its sends raise
    // OSError) and the run ends without waiting for the application, as it does when a
    // body is forwarded. Watching by a callback costs no task beside the run.
    asio::awaitable<VoidResult> run_watching_reset(std::shared_ptr<bridge::HttpExchange> exchange,
                                                   asio::awaitable<VoidResult> run) {
        auto executor = co_await asio::this_coro::executor;
        auto watch = std::make_shared<ResetWatch>(std::move(exchange), transport_);
        writer_.watch_reset(watch->reset);
        if (watch->reset.try_take()) {
            // Reset before the run began (HEADERS and RST_STREAM in one read): tell the
            // exchange now, so that the application is never started for it.
            ResetSeen{watch}(std::error_code{});
            watch->active = false;
            co_return co_await std::move(run);
        }
        watch->reset.async_wait(asio::bind_executor(executor, ResetSeen{watch}));
        VoidResult result = co_await std::move(run);
        watch->active = false;
        writer_.unwatch_reset(watch->reset);
        watch->reset.notify();  // ends the pending wait, which lets the watch go
        co_return result;
    }

    // Returns when the stream is over for the application: reset, or the connection ended.
    // The reset is watched beside the body too: an application that stopped reading must
    // still learn of it.
    asio::awaitable<void> watch_stream() { co_await (forward_body() || writer_.wait_reset()); }

    // Hands the body over; returns only when the stream went away before its end.
    asio::awaitable<void> forward_body() {
        bool forward = true;
        for (;;) {
            std::optional<StreamInput> item = co_await body_.next();
            if (!item || item->kind == StreamInput::Kind::Reset) {
                co_return;  // the connection ended, or the stream was reset
            }
            if (item->kind == StreamInput::Kind::End) {
                if (forward) {
                    co_await runtime::send_best_effort(*input_.sender, http::StreamInput::end());
                }
                input_.sender.reset();
                co_await net::never();
            }
            if (input_.body_bytes) {
                input_.body_bytes->fetch_add(item->data.size(), std::memory_order_relaxed);
            }
            // Once the application stops reading the rest is still taken (and dropped, with
            // its charge), so that the connection keeps returning credit for it. The charge
            // travels with the bytes until the application takes them.
            if (forward && !co_await runtime::send_if_open(
                               *input_.sender, http::StreamInput::chunk(std::move(item->data),
                                                                        std::move(item->held)))) {
                forward = false;
            }
        }
    }

    BodySource& body_;
    WriterHandle& writer_;
    H2HttpTransport& transport_;
    bool has_body_;
    bool count_bytes_;
    std::optional<http::WholeBody> whole_body_;
    http::RequestInput input_;
    std::uint64_t received_ = 0;
};

}  // namespace

asio::awaitable<void> run_http_stream(StreamContext stream, ConnectionContext connection,
                                      bridge::RequestAdmission admission,
                                      std::optional<http::WholeBody> whole_body) {
    // Begin once the connection has gone through the rest of the input that opened the
    // stream (a task spawned from there would run at once): a RST_STREAM that came in the
    // same read is known by then, and the application is never started for it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const ServerConfig& config = *connection.config;
    const bool has_body = !stream.start.stream.end_stream;
    const bool is_head = stream.start.stream.head.method.is(MethodKind::Head);
    auto request = std::make_shared<RequestContext>(
        RequestContext::make(std::move(connection), std::move(stream.start.stream.head)));
    H2HttpTransport transport(stream.writer, config, is_head);
    H2RequestInput input(stream.body, stream.writer, transport, has_body, config.access_log,
                         std::move(whole_body));
    (void)co_await engine::run_request(transport, input, std::move(request), &admission);
}

}  // namespace velmor::h2
