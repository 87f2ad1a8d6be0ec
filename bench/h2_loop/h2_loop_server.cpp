// A benchmark-only HTTP/2 server: the connection loop with a native application (no
// Python), one network thread. It shows the ceiling of the connection task and its writer:
//   h2_loop_server PORT [THREADS]
// then drive it with h2load (see bench/h2_loop_bench.sh). Never installed.
//   GET anything     -> 200 "Hello, world!"
//   POST /echo       -> 200 with the request body sent back

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "h2/connection_loop.hpp"

namespace {

using namespace velmor;
using namespace velmor::h2;
using asio::ip::tcp;

asio::awaitable<void> serve_stream(StreamContext ctx) {
    // Only the /echo branch reads the body; other paths answer at once. Exactly one of the two
    // branches runs, so `headers` is moved from only once.
    const std::uint32_t id = ctx.start.stream.stream_id;
    ResponseHeaders headers{ResponseHeader::from_static("content-type", "text/plain")};
    if (ctx.start.stream.head.target.path_and_query().view() != "/echo") {
        CommandBatch b;
        b.push_back(cmd::SendFinalResponse{200, id, std::move(headers),
                                           PayloadBytes::from_static("Hello, world!")});
        (void)co_await ctx.writer.send(std::move(b));
        co_return;
    }
    BytesMut body;
    // Collects the whole body before answering, because the reply goes out as one command carrying
    // all of it. The loop ends when `next()` gives no item or at the first item that is not data.
    while (auto item = co_await ctx.body.next()) {
        if (item->kind != StreamInput::Kind::Data) {
            break;
        }
        body.append(item->data.span());
    }
    CommandBatch b;
    b.push_back(cmd::SendFinalResponse{200, id, std::move(headers), PayloadBytes(body.split())});
    (void)co_await ctx.writer.send(std::move(b));
}

class NativeHandler : public StreamHandler {
  public:
    explicit NativeHandler(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // A returned number is the refusal status; an empty optional means the stream is not refused
    // here. WebSocket starts get 501, since serve_stream has no code for them.
    std::optional<std::uint16_t> admit(const StreamStart& start) override {
        if (start.websocket) {
            return 501;
        }
        return std::nullopt;
    }
    // Detached, so this returns without waiting for the answer. The context is moved into the
    // coroutine's by-value parameter and so outlives this call.
    void spawn(StreamContext ctx) override {
        asio::co_spawn(ex_, serve_stream(std::move(ctx)), asio::detached);
    }

  private:
    asio::any_io_executor ex_;
};

asio::awaitable<void> serve_connection(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    // Streams are spawned on the socket's own executor, so they run on the same single-threaded
    // io_context as their connection. `handler` lives in this coroutine's frame until
    // run_h2_connection has finished.
    NativeHandler handler(socket.get_executor());
    ConnectionOptions options;
    options.timeouts.keep_alive = std::chrono::seconds(60);
    (void)co_await run_h2_connection(socket, BytesMut{}, std::move(options), handler,
                                     std::make_shared<WriterIngress>());
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<asio::io_context*> pool) {
    std::size_t next = 0;
    for (;;) {
        // Round robin over the pool: with three contexts the picks are 0, 1, 2, 0 and so on.
        asio::io_context& target = *pool[next++ % pool.size()];
        // The wait runs on the acceptor's context, but the new socket is bound to `target`. The
        // connection is spawned there too, so its I/O completes on that worker's thread.
        tcp::socket socket = co_await acceptor.async_accept(target, asio::use_awaitable);
        asio::co_spawn(target, serve_connection(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: h2_loop_server PORT [THREADS]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    asio::io_context acceptor_ctx(1);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::io_context*> pool;
    for (int i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        pool.push_back(contexts.back().get());
    }
    tcp::acceptor acceptor(acceptor_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(acceptor_ctx, accept_loop(acceptor, pool), asio::detached);
    asio::signal_set stop(acceptor_ctx, SIGINT, SIGTERM);
    // The captures are references to locals of main, which stay valid because main is blocked in
    // `acceptor_ctx.run()` when this fires. Stopping a context makes its `run()` return without
    // waiting for open connections.
    stop.async_wait([&](auto, int) {
        acceptor_ctx.stop();
        for (auto& c : contexts) {
            c->stop();
        }
    });
    std::vector<std::thread> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& c : contexts) {
        // Without a guard, `run()` would return at once on a context that has no connection yet.
        // The guard is therefore taken before the thread starts; `stop()` still ends `run()` while
        // it is held.
        guards.emplace_back(c->get_executor());
        workers.emplace_back([ctx = c.get()] { ctx->run(); });
    }
    acceptor_ctx.run();
    for (auto& w : workers) {
        w.join();
    }
    return 0;
}
