// The accepted-session loop over real sockets, without Python: `sessions` WebSocket
// sessions on one network thread (H1WebSocketTransport over Unix socket pairs), an echo
// application on a second thread (one coroutine per session on the application side of
// each link, standing in for the bridge), and clients on a third thread, each with one
// message in flight. Prints one JSON line: messages/s, and the CPU microseconds per echoed
// message of the network thread and of the whole process.
//
//     ws_loop_bench <sessions> <messages per session> <payload bytes> <text 0|1> <deflate 0|1>

#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/websocket_link.hpp"
#include "h1/websocket_transport.hpp"
#include "websocket/session/session_loop.hpp"

namespace {

using namespace velmor;
using namespace velmor::websocket;
using velmor::bridge::WebSocketAppLink;
using UnixSocket = net::UnixSocket;

// A shutdown state with a single value. Together with classify it tells the session loop that no
// shutdown is in progress, so sessions here end through the client's close frame.
enum class Never : std::uint8_t { Running };
ShutdownSignal classify(const Never&) {
    return ShutdownSignal::Running;
}

// Counts the calling thread only, so the network thread's figure has to be read on that thread, as
// run_session does.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}
// User plus system time of all threads, in microseconds.
double process_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// One masked client frame; compressed (RSV1) when deflate is on and it pays.
std::string client_frame(const std::string& payload, bool text, bool compress) {
    std::string data = payload;
    bool rsv1 = false;
    if (compress) {
        // A new stream for each call means the output refers to no earlier message. That is why
        // one frame can be sent over and over on every session.
        z_stream z{};
        // Negative window bits select raw deflate without the zlib header, as permessage-deflate
        // requires.
        deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&z, data.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        ::deflate(&z, Z_SYNC_FLUSH);
        // A sync flush ends with the bytes 00 00 FF FF, which permessage-deflate leaves off the
        // wire. If 60 bytes were reserved and 30 are unused, 30 were written and 26 are kept.
        out.resize(out.size() - z.avail_out - 4);
        deflateEnd(&z);
        // When compression does not shrink the payload, the original goes out with RSV1 clear,
        // which the extension allows for each message.
        if (out.size() < data.size()) {
            data = out;
            rsv1 = true;
        }
    }
    std::string frame;
    // FIN is always set, as each message is one frame: compressed text starts with 0xC1,
    // uncompressed binary with 0x82.
    frame.push_back(static_cast<char>(0x80 | (rsv1 ? 0x40 : 0) | (text ? 1 : 2)));
    const std::uint64_t n = data.size();
    // The shortest length form that fits is used, with the mask bit 0x80 set in the second byte. A
    // length of 300 gives 0xFE, 0x01, 0x2C.
    if (n <= 125) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>(n >> shift));
        }
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (std::size_t i = 0; i < data.size(); ++i) {
        frame.push_back(static_cast<char>(data[i] ^ key[i % 4]));
    }
    return frame;
}

// Members are built in declaration order, so the sockets exist before the writer that uses
// `server`. Main holds each object by unique_ptr, so its address stays put while the vector grows;
// the coroutines keep references into it.
struct Connection {
    explicit Connection(asio::io_context& net, asio::io_context& client_ctx)
        : server(net), client(client_ctx), writer(server) {
        asio::local::connect_pair(server, client);
        server.non_blocking(true);
        // Built last, in an optional, because the socket pair is connected only in the constructor
        // body.
        transport.emplace(server, writer, config, BytesMut{}, std::array<std::uint8_t, 24>{});
    }
    UnixSocket server;
    UnixSocket client;
    h1::BufferedWriter<UnixSocket> writer;
    ServerConfig config;
    std::optional<h1::H1WebSocketTransport<UnixSocket>> transport;
    std::shared_ptr<WebSocketAppLink> link = std::make_shared<WebSocketAppLink>();
};

asio::awaitable<void> run_session(Connection& c, bool deflate, double* net_cpu,
                                  std::shared_ptr<std::atomic<int>> left) {
    SessionSettings settings{std::nullopt, std::nullopt, std::nullopt, std::chrono::seconds(1)};
    ShutdownWatchRef<Never> none{nullptr, classify};
    // The compression mode is a type, not a flag, so each choice needs its own call of the loop.
    if (deflate) {
        auto mode = PerMessageDeflateEnabled::create();
        co_await run_accepted_session(*c.transport, *c.link, std::move(*mode), settings, none);
    } else {
        co_await run_accepted_session(*c.transport, *c.link, PerMessageDeflateDisabled{}, settings,
                                      none);
    }
    // With three sessions the decrements return 3, 2 and 1, and only the last one writes. Main
    // reads the value after joining this thread, so a plain double is enough.
    if (left->fetch_sub(1) == 1) {
        *net_cpu = thread_cpu_us();  // the last session ended: the network thread's total
    }
}

// The application: every message back as it came.
asio::awaitable<void> echo_app(std::shared_ptr<WebSocketAppLink> link) {
    for (;;) {
        // Takes everything already queued before waiting, so one wakeup can serve several
        // messages.
        while (auto event = link->app_try_receive()) {
            auto* message = std::get_if<AppMessage>(&*event);
            // An event other than a message ends the application side, and app_finished reports
            // this to the link before the coroutine returns.
            if (message == nullptr) {
                link->app_finished(VoidResult{});
                co_return;
            }
            // Built outside the retry loop because the payload is moved out of the event. When the
            // link is full, the same reply is offered again once there is room.
            AppOutbound reply = AppSend{message->kind, PayloadBytes(std::move(message->payload))};
            while (link->app_try_send(reply) == OfferResult::Full) {
                co_await link->async_wait_outbound_room(asio::use_awaitable);
            }
        }
        co_await link->async_wait_inbound(asio::use_awaitable);
    }
}

asio::awaitable<void> run_client(UnixSocket& socket, std::string frame, int messages,
                                 std::size_t answer_bytes) {
    std::string answer(answer_bytes, '\0');
    // The next frame is written only after the whole answer has been read, which keeps one message
    // in flight per client.
    for (int i = 0; i < messages; ++i) {
        co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
        // Server frames: header, then the payload (no compression on the way back is
        // assumed for sizing: read the header to learn the length).
        std::uint8_t head[2];
        co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
        // The low seven bits hold the length, or 126 or 127 to announce two or eight more bytes in
        // network order. The bytes 0x01 0x2C, for example, fold to 300.
        std::uint64_t n = head[1] & 0x7F;
        if (n >= 126) {
            std::uint8_t ext[8];
            const std::size_t k = n == 126 ? 2 : 8;
            co_await asio::async_read(socket, asio::buffer(ext, k), asio::use_awaitable);
            n = 0;
            for (std::size_t j = 0; j < k; ++j) {
                n = (n << 8) | ext[j];
            }
        }
        // The buffer only grows, so its memory is reused from answer to answer. Exactly `n` bytes
        // are read, which leaves the stream at the next frame header.
        if (answer.size() < n) {
            answer.resize(n);
        }
        co_await asio::async_read(socket, asio::buffer(answer.data(), n), asio::use_awaitable);
    }
    // A masked close frame whose two payload bytes, 0x03E8, are status 1000, normal closure. The
    // client does not wait for a reply.
    const char close[] = {'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xe8'};
    co_await asio::async_write(socket, asio::buffer(close, sizeof close), asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s sessions messages bytes text deflate\n", argv[0]);
        return 2;
    }
    const int sessions = std::atoi(argv[1]);
    const int messages = std::atoi(argv[2]);
    const std::size_t bytes = static_cast<std::size_t>(std::atol(argv[3]));
    const bool text = std::atoi(argv[4]) != 0;
    const bool deflate = std::atoi(argv[5]) != 0;

    std::string payload;
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    // The `i / 13` term shifts the pattern, which would otherwise repeat every 44 bytes, the
    // length of `words`. At i = 13 the index is (91 + 1) % 44 = 4, the letter q.
    for (std::size_t i = 0; i < bytes; ++i) {
        payload.push_back(text ? words[(i * 7 + i / 13) % words.size()]
                               : static_cast<char>((i * 2654435761u) >> 13));
    }
    // Built once, before the clocks are read, so the client's compression is in none of the
    // figures.
    const std::string frame = client_frame(payload, text, deflate);

    asio::io_context net(1), app_ctx(1), client_ctx(1);
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < sessions; ++i) {
        connections.push_back(std::make_unique<Connection>(net, client_ctx));
    }
    double net_cpu = 0;
    auto left = std::make_shared<std::atomic<int>>(sessions);
    // These spawns only queue work, since no context is running yet. They must come before the
    // `run()` calls, because a context without work returns at once.
    for (auto& c : connections) {
        asio::co_spawn(net, run_session(*c, deflate, &net_cpu, left), asio::detached);
        asio::co_spawn(app_ctx, echo_app(c->link), asio::detached);
        asio::co_spawn(client_ctx, run_client(c->client, frame, messages, bytes + 16),
                       asio::detached);
    }
    const double cpu_before = process_cpu_us();
    const auto start = std::chrono::steady_clock::now();
    std::thread net_thread([&] { net.run(); });
    std::thread app_thread([&] { app_ctx.run(); });
    // Returns once every client has sent its close frame. The joins then wait for the sessions and
    // echo coroutines to end, so the wall time includes closing.
    client_ctx.run();
    net_thread.join();
    app_thread.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ten sessions of 1000 messages make 10000, and a wall time of 0.5 s then reports 20000
    // messages per second. The process figure also includes the client and application threads.
    const double total = static_cast<double>(sessions) * messages;
    std::printf(
        "{\"sessions\": %d, \"messages\": %.0f, \"bytes\": %zu, \"text\": %d, \"deflate\": %d, "
        "\"messages_per_s\": %.0f, \"net_cpu_us_per_msg\": %.3f, \"process_cpu_us_per_msg\": "
        "%.3f}\n",
        sessions, total, bytes, text, deflate, total / wall, net_cpu / total,
        (process_cpu_us() - cpu_before) / total);
    return 0;
}
