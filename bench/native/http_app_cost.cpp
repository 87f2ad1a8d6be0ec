/*
 * Spreads synthetic connections over a private pool of network threads and has them take request
 * numbers from one shared atomic counter until the requested total is used up. Each request is
 * parsed, run through the application and answered into a transport that only counts. The lane
 * that finishes last stops the clock and posts a task to the asyncio loop thread, which joins the
 * pool and resolves the future. One shared run object holds all of this state and is kept alive by
 * the lanes and then by that task.
 */
#include "http_app_cost.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "bridge/http_exchange.hpp"
#include "bridge/http_scope.hpp"
#include "bridge/shared_app.hpp"
#include "engine/request_run.hpp"
#include "h1/request_parser.hpp"
#include "http/request_context.hpp"
#include "py/asyncio_bridge.hpp"
#include "runtime/runtime.hpp"

namespace velmor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// What a client like wrk sends, plus the two headers browsers and HTTP libraries add.
constexpr std::string_view kRequestHead =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:8000\r\n"
    "User-Agent: velmor-bench\r\n"
    "Accept: */*\r\n"
    "\r\n";

// A response transport that sends nothing: it records the status and counts body bytes.
// The length rule is applied as a real transport does before writing a head.
class CountingTransport {
  public:
    std::uint16_t status = 0;
    std::uint64_t body_bytes = 0;

    // None of these methods suspends, so the driver never waits for a client and the measured time
    // holds no network delay. `start` is adjusted to the body first, and that call's result is
    // what gets added to the byte count.
    asio::awaitable<VoidResult> send_final_response(http::ResponseStart start,
                                                    http::FinalResponseBody body) {
        body_bytes += start.canonicalize_for_final_body(body);
        status = start.status;
        co_return VoidResult{};
    }
    asio::awaitable<VoidResult> start_streaming_response(http::ResponseStart start) {
        status = start.status;
        co_return VoidResult{};
    }
    asio::awaitable<VoidResult> send_streaming_body(PayloadBytes body) {
        body_bytes += body.size();
        co_return VoidResult{};
    }
    // The file is not read; the given length alone is counted.
    asio::awaitable<VoidResult> send_streaming_file(http::OpenedFile, std::uint64_t length) {
        body_bytes += length;
        co_return VoidResult{};
    }
    asio::awaitable<VoidResult> finish_streaming_response() { co_return VoidResult{}; }
    asio::awaitable<VoidResult> finish_streaming_with_trailers(ResponseHeaders) {
        co_return VoidResult{};
    }
    // The call itself succeeds, so such a request is counted neither as failed nor as a 200 unless
    // the driver also returns an error.
    asio::awaitable<VoidResult> send_internal_error_response() {
        status = 500;
        co_return VoidResult{};
    }
};

struct AppCostRun {
    HttpAppCostParams params;
    ServerConfig config;  // defaults; connections point at it
    bridge::SharedAppRef app;
    // Destroyed on the loop thread by the completion task (its destructor joins the
    // threads, so it must never run on one of them).
    std::unique_ptr<runtime::Runtime> pool;
    py::PyRef future;  // loop thread only
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> ok{0};
    std::atomic<std::uint64_t> body_bytes{0};
    std::atomic<std::size_t> lanes_left{0};
    Clock::time_point started;
};

// Called on a network thread by the last lane. The time is taken before the post, so neither the
// hop to the loop thread nor joining the pool is included in it.
void finish(std::shared_ptr<AppCostRun> run) {
    const double seconds = std::chrono::duration<double>(Clock::now() - run->started).count();
    // Copied out first because `run` is moved into the task in the same statement that makes the
    // post.
    py::SharedTaskLocals locals = run->app->locals;
    locals->post([run = std::move(run), seconds] {
        run->pool.reset();  // joins the (idle) network threads
        py::PyRef result = py::PyRef::steal(
            Py_BuildValue("{s:K,s:d,s:K,s:K,s:K}", "requests",
                          static_cast<unsigned long long>(run->params.requests), "seconds", seconds,
                          "failed", static_cast<unsigned long long>(run->failed.load()),
                          "responses_200", static_cast<unsigned long long>(run->ok.load()),
                          "body_bytes", static_cast<unsigned long long>(run->body_bytes.load())));
        // If the dict could not be built, the pending exception is moved into the future, so the
        // awaiting caller sees it and it does not stay set on the loop thread.
        if (!result) {
            py::future_set_exception(run->future.get(), py::fetch_exception());
        } else {
            py::future_set_result(run->future.get(), std::move(result));
        }
        // Drops this reference while still on the loop thread, wherever the last owner of `run`
        // goes away.
        run->future.reset();
    });
}

// One synthetic keep-alive connection: requests one after another until all are taken.
asio::awaitable<void> drive_connection(std::shared_ptr<AppCostRun> run) {
    auto executor = co_await asio::this_coro::executor;
    auto info = std::make_shared<const proxy::ConnectionInfo>(
        proxy::ConnectionInfo::from_peer(SocketAddr{IpAddr::v4_of(0x7f000001), 40000},
                                         proxy::ServerAddr::tcp("127.0.0.1", 8000), false));
    ConnectionContext connection{run->app, &run->config, std::move(info),
                                 std::make_shared<bridge::ConnectionScopeCache>()};
    const Bytes head = Bytes::from_static(kRequestHead);
    const h1::HeadLimits limits = h1::HeadLimits::from_config(run->config);
    // Each fetch_add hands out a unique number, so no request runs twice. With 10 requests and 4
    // lanes, numbers 0 to 9 are run, and each lane then draws one of 10 to 13 and leaves. Relaxed
    // order is enough because only uniqueness matters here.
    while (run->next.fetch_add(1, std::memory_order_relaxed) < run->params.requests) {
        // The same bytes are parsed again for every request, so parsing is part of the measured
        // cost and `request->head` can be moved from below. A head that fails to parse still uses
        // up its number.
        h1::HeadParseOutcome parsed = h1::parse_request_head(head, limits);
        h1::ParsedRequest* request = parsed.request();
        if (request == nullptr) {
            run->failed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        auto exchange = bridge::make_http_exchange(
            connection, executor, http::RequestBodySource::empty(), bridge::RequestAdmission{});
        CountingTransport transport;
        VoidResult result =
            co_await engine::run_http_app(transport, std::move(exchange),
                                          std::make_shared<RequestContext>(RequestContext::make(
                                              connection, std::move(request->head))));
        if (!result) {
            // An application answer other than 200 that completes without an error is in neither
            // counter, so the two need not add up to the number of requests.
            run->failed.fetch_add(1, std::memory_order_relaxed);
        } else if (transport.status == 200) {
            run->ok.fetch_add(1, std::memory_order_relaxed);
        }
        run->body_bytes.fetch_add(transport.body_bytes, std::memory_order_relaxed);
    }
    // fetch_sub returns the value before the decrement, so exactly one lane sees 1. Its default
    // ordering also makes the other lanes' relaxed counter updates visible to that lane before it
    // reports.
    if (run->lanes_left.fetch_sub(1) == 1) {
        finish(std::move(run));
    }
}

}  // namespace

py::PyRef start_http_app_cost(PyObject* app, HttpAppCostParams params) {
    // With no lanes nothing would ever resolve the future, and `threads` is the divisor that
    // places the lanes below.
    if (params.requests == 0 || params.concurrency == 0 || params.threads == 0) {
        PyErr_SetString(PyExc_ValueError, "requests, concurrency and threads must be positive");
        return {};
    }
    py::SharedTaskLocals locals = py::capture_task_locals();
    if (!locals) {
        return {};
    }
    auto run = std::make_shared<AppCostRun>();
    run->params = params;
    run->config.access_log = false;
    auto shared = std::make_shared<bridge::SharedApp>();
    shared->app = py::PyRef::borrow(app);
    shared->locals = locals;
    run->app = std::move(shared);
    run->future = py::create_future(locals->loop.get());
    if (!run->future) {
        return {};
    }
    // The caller gets its own reference, since the completion task resets the one in `run`.
    py::PyRef result = run->future.clone();
    // Must be set before the first spawn: a lane can finish while others are still being spawned,
    // and the count has to include those already.
    run->lanes_left.store(params.concurrency);
    run->pool = std::make_unique<runtime::Runtime>(params.threads);
    run->started = Clock::now();
    // Lanes are dealt out in turn: five lanes on two threads use contexts 0, 1, 0, 1, 0.
    for (std::size_t lane = 0; lane < params.concurrency; ++lane) {
        asio::co_spawn(run->pool->context(lane % params.threads), drive_connection(run),
                       asio::detached);
    }
    return result;
}

}  // namespace velmor::bench
