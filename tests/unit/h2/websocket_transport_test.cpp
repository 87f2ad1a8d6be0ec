// WebSocket sessions over HTTP/2 streams: the connection task and the sessions run on an
// io_context thread over a socket pair; the test thread is the client (frames built by
// hand, WebSocket frames carried in DATA) and the applications are small coroutines on
// the session's side of the link.

#include "h2/websocket_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/websocket_link.hpp"
#include "h2/connection_loop.hpp"
#include "h2_test_util.hpp"
#include "runtime/notifier.hpp"
#include "runtime/watch.hpp"
#include "support/h2_socket_pair.hpp"
#include "support/settle.hpp"
#include "websocket/session/handshake.hpp"
#include "websocket/session/session_loop.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using namespace std::chrono_literals;
using bridge::WebSocketAppLink;
using frame::test::wire;
using websocket::AppClose;
using websocket::AppDisconnect;
using websocket::AppMessage;
using websocket::AppOutbound;
using websocket::AppSend;
using websocket::OfferResult;
using FT = FrameType;
using Lines = std::vector<std::string>;

constexpr std::uint8_t kEH = fl::kEndHeaders;
constexpr std::uint8_t kES = fl::kEndStream;

enum class Shutdown : std::uint8_t { Running, Stop };
websocket::ShutdownSignal classify(const Shutdown& s) {
    return s == Shutdown::Stop ? websocket::ShutdownSignal::Stop
                               : websocket::ShutdownSignal::Running;
}

// Shared by the sessions of one connection and the test thread.
struct Shared {
    ServerConfig config;
    std::pair<runtime::WatchSender<Shutdown>, runtime::WatchReceiver<Shutdown>> watch =
        runtime::make_watch<Shutdown>(Shutdown::Running);
    std::atomic<std::size_t> flood_taken{0};  // messages of /flood the session took
    runtime::Notifier unread_session_over;    // the session of /unread ended
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

constexpr std::size_t kFloodMessage = 16'384;

// The application, by path:
//   /echo   sends every message back; returns on the disconnect
//   /close  closes with 4000 "bye" right away
//   /flood  sends 16 KiB messages until its send side is refused
//   /unread takes nothing until its session is over, then what is left for it
// Every application reports what ended it ("disconnect <code> <reason>", "refused"); /unread
// how many messages came first ("32 messages, disconnect ...").
// Queues one event of the application's, waiting for room; false once refused.
asio::awaitable<bool> app_send(std::shared_ptr<WebSocketAppLink> link, AppOutbound event) {
    for (;;) {
        switch (link->app_try_send(event)) {
            case OfferResult::Taken:
                co_return true;
            case OfferResult::Closed:
                co_return false;
            case OfferResult::Full:
                co_await link->async_wait_outbound_room(asio::use_awaitable);
                break;
        }
    }
}

asio::awaitable<void> run_app(std::shared_ptr<WebSocketAppLink> link, std::string path,
                              std::uint32_t id, std::shared_ptr<Shared> shared) {
    std::string ended = "refused";
    std::size_t messages = 0;
    if (path == "/unread") {
        co_await shared->unread_session_over.async_wait(asio::use_awaitable);
    } else if (path == "/close") {
        AppOutbound close = AppClose{4000, Bytes::copy_from("bye")};
        (void)co_await app_send(link, std::move(close));
    } else if (path == "/flood") {
        const std::string chunk(kFloodMessage, 'f');
        for (;;) {
            AppOutbound message =
                AppSend{WebSocketFrameKind::Binary, PayloadBytes(Bytes::copy_from(chunk))};
            if (!co_await app_send(link, std::move(message))) {
                break;
            }
            ++shared->flood_taken;
        }
    }
    for (;;) {
        std::optional<websocket::AppInbound> event = link->app_try_receive();
        if (!event) {
            co_await link->async_wait_inbound(asio::use_awaitable);
            continue;
        }
        if (auto* m = std::get_if<AppMessage>(&*event)) {
            ++messages;
            if (path == "/echo") {
                AppOutbound echo = AppSend{m->kind, PayloadBytes(m->payload)};
                (void)co_await app_send(link, std::move(echo));
            }
            continue;
        }
        auto& d = std::get<AppDisconnect>(*event);
        ended = "disconnect " + std::to_string(d.code) + " " + std::string(d.reason.view());
        break;
    }
    if (path == "/unread") {
        ended = std::to_string(messages) + " messages, " + ended;
    }
    shared->add(std::to_string(id) + " app " + ended);
    link->app_finished(VoidResult{});
}

// A WebSocket stream as the server runs it: /deny is refused with 403 before the accept;
// every other path is accepted and its session run to the end. Returns the session's
// status ("" when there was none).
asio::awaitable<std::string> run_websocket_stream(StreamContext ctx,
                                                  std::shared_ptr<Shared> shared) {
    const auto executor = co_await asio::this_coro::executor;
    const std::uint32_t id = ctx.start.stream.stream_id;
    const std::string path(ctx.start.stream.head.target.path_and_query().view());
    H2WebSocketTransport transport(executor, std::move(ctx.writer), std::move(ctx.body),
                                   shared->config);
    if (path == "/deny") {
        (void)co_await transport.send_empty_response(403);
        co_return "";
    }
    auto headers =
        websocket::complete_accept_headers({}, std::nullopt, {}, std::nullopt, shared->config);
    if (!headers || !co_await transport.send_accept_response(*headers)) {
        co_return "";
    }
    auto link = std::make_shared<WebSocketAppLink>();
    // When the session is over, the application's receive learns it.
    bridge::SessionAppHandle app(link);
    asio::co_spawn(executor, run_app(link, path, id, shared), asio::detached);
    runtime::WatchReceiver<Shutdown> watch = shared->watch.second;
    const websocket::SessionSettings settings{std::nullopt, std::nullopt, std::nullopt, 2s};
    const websocket::ShutdownWatchRef<Shutdown> shutdown{&watch, classify};
    websocket::AcceptedSessionOutcome outcome = co_await websocket::run_accepted_session(
        transport, *app, websocket::PerMessageDeflateDisabled{}, settings, shutdown);
    if (path == "/unread") {
        shared->unread_session_over.notify();
    }
    if (outcome.ending == websocket::AcceptedSessionOutcome::Ending::Failed) {
        co_await transport.abandon();
    } else {
        (void)co_await transport.finish_session(outcome.close_sent);
    }
    co_return std::to_string(outcome.status);
}

asio::awaitable<void> run_stream(StreamContext ctx, std::shared_ptr<Shared> shared) {
    const std::uint32_t id = ctx.start.stream.stream_id;
    if (!ctx.start.websocket) {
        // A plain request among the sessions.
        const std::string path(ctx.start.stream.head.target.path_and_query().view());
        CommandBatch b;
        b.push_back(cmd::SendFinalResponse{200, id, {}, PayloadBytes(Bytes::copy_from(path))});
        (void)co_await ctx.writer.send(std::move(b));
        co_return;
    }
    // Reported once the transport is gone, so the stream's task has ended.
    std::string status = co_await run_websocket_stream(std::move(ctx), shared);
    if (!status.empty()) {
        shared->add(std::to_string(id) + " session " + status);
    }
}

class Handler : public StreamHandler {
  public:
    explicit Handler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::optional<std::uint16_t> admit(const StreamStart&) override { return std::nullopt; }
    void spawn(StreamContext ctx) override {
        asio::co_spawn(executor, run_stream(std::move(ctx), shared_), asio::detached);
    }
    asio::any_io_executor executor;

  private:
    std::shared_ptr<Shared> shared_;
};

// A masked client frame (key 1 2 3 4).
std::string ws_frame(std::uint8_t first, std::string_view payload) {
    std::string f(1, static_cast<char>(first));
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n));
    }
    const char key[4] = {1, 2, 3, 4};
    f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) {
        f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    }
    return f;
}
std::string ws_close(std::uint16_t code) {
    return ws_frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code)});
}

Fields connect(std::string path) {
    return {{":method", "CONNECT"}, {":protocol", "websocket"},
            {":scheme", "http"},    {":path", std::move(path)},
            {":authority", "a"},    {"sec-websocket-version", "13"}};
}

// The server connection on an io_context thread, the client on the test thread. DATA
// payloads are shown as the WebSocket frames they carry ("ws 1 text hi", "ws 1 close 1000",
// "ws 1 binary <n>"), other frames as FrameLog lines.
class Client {
  public:
    explicit Client(ConnectionOptions options = {})
        : shared(std::make_shared<Shared>()), handler_(shared) {
        shared->config.date_header = false;
        handler_.executor = conn_.io.executor();
        conn_.start(std::move(options), handler_);
    }

    void send(const std::string& bytes) { conn_.send(bytes); }
    void open(std::uint32_t id, const std::string& path) {
        send(wire(FT::HEADERS, kEH, id, block_of(connect(path))));
    }
    void ws(std::uint32_t id, const std::string& frame_bytes, std::uint8_t flags = 0) {
        send(wire(FT::DATA, flags, id, frame_bytes));
    }
    void request_shutdown() { conn_.ingress->request_shutdown(); }
    void end_input() { conn_.shut_client(); }

    // Lines until one starts with `until` (or the socket closes / 5 s pass). SETTINGS,
    // WINDOW_UPDATE and PING acknowledgements are left out.
    Lines read_until(const std::string& until) {
        Lines out;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        frame::Frame f;
        for (;;) {
            if (std::optional<std::string> end = conn_.next_frame(f, give_up)) {
                out.push_back(*end);
                return out;
            }
            for (std::string& l : describe(f)) {
                const bool hit = l.starts_with(until);
                if (!l.starts_with("SETTINGS") && !l.starts_with("WINDOW_UPDATE") &&
                    !l.starts_with("PING ack sync")) {
                    out.push_back(std::move(l));
                }
                if (hit) {
                    return out;
                }
            }
        }
    }
    // What the server wrote up to the answers of two PINGs sent now: anything it had
    // decided before the first one (a frame a stream task handed over in the same pass is
    // written behind that PING's answer) comes before the second answer.
    Lines sync() {
        send(wire(FT::PING, 0, 0, "syncone!") + wire(FT::PING, 0, 0, "synctwo!"));
        return read_until("PING ack synctwo!");
    }
    std::size_t data_bytes = 0;  // DATA payload received, all streams
    std::shared_ptr<Shared> shared;

  private:
    Lines describe(const frame::Frame& f) {
        if (!f.is(FT::DATA)) {
            return {log_.line(f)};
        }
        data_bytes += f.payload.size();
        const std::uint32_t id = f.stream_id();
        std::string& pending = ws_in_[id];
        pending.append(f.payload.view());
        Lines out;
        // Server frames: unmasked, lengths up to 16 bits in these tests.
        while (pending.size() >= 2) {
            const auto b1 = static_cast<std::uint8_t>(pending[1]);
            std::size_t head = 2;
            std::size_t n = b1 & 0x7f;
            if (n == 126) {
                if (pending.size() < 4) {
                    break;
                }
                n = static_cast<std::uint8_t>(pending[2]) << 8 |
                    static_cast<std::uint8_t>(pending[3]);
                head = 4;
            }
            if (pending.size() < head + n) {
                break;
            }
            const std::string payload = pending.substr(head, n);
            const std::string prefix = "ws " + std::to_string(id) + " ";
            switch (pending[0] & 0x0f) {
                case 1:
                    out.push_back(prefix + "text " + payload);
                    break;
                case 2:
                    out.push_back(prefix + "binary " + std::to_string(n));
                    break;
                case 8:
                    out.push_back(prefix + "close " +
                                  std::to_string(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                 static_cast<std::uint8_t>(payload[1])) +
                                  payload.substr(2));
                    break;
                default:
                    out.push_back(prefix + "opcode " + std::to_string(pending[0] & 0x0f));
            }
            pending.erase(0, head + n);
        }
        if (f.payload.size() == 0 || f.has(kES)) {
            out.push_back(std::string("DATA ") + std::to_string(id) + " " +
                          std::to_string(f.payload.size()) + (f.has(kES) ? " es" : ""));
        }
        return out;
    }

    Handler handler_;  // outlives the connection
    H2SocketPair conn_;
    FrameLog log_;
    std::map<std::uint32_t, std::string> ws_in_;
};

const std::string kAccept = "HEADERS 1 :status=200 server=velmor";

// RFC 8441 §5: the accept is a 200 that leaves the stream open; WebSocket frames then travel
// in DATA frames both ways, whatever max_request_body_size says of a request body.
TEST(H2WebSocket, AcceptedSessionEchoesPastTheBodyLimit) {
    ConnectionOptions o;
    o.limits.max_request_body_size = 8;
    Client c(o);
    c.open(1, "/echo");
    EXPECT_EQ(c.read_until("HEADERS 1"), Lines{kAccept});
    const std::string big(300, 'x');
    c.ws(1, ws_frame(0x81, "hello") + ws_frame(0x81, big));
    EXPECT_EQ(c.read_until("ws 1 text x"), (Lines{"ws 1 text hello", "ws 1 text " + big}));
}

// How each side can end a session, and what the stream carries at its end.
TEST(H2WebSocket, EndsOfASession) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(Client&)> act;
        Lines wire;  // after the accept; none: nothing before two PINGs are answered
        std::string app;
        std::string session;
    };
    const std::vector<Case> cases = {
        {"client close: close echoed, then END_STREAM",
         "/echo",
         [](Client& c) { c.ws(1, ws_close(1000)); },
         {"ws 1 close 1000", "DATA 1 0 es"},
         "1 app disconnect 1000 ",
         "1 session 1000"},
        {"application close",
         "/close",
         [](Client&) {},
         {"ws 1 close 4000bye", "DATA 1 0 es"},
         "1 app disconnect 1005 ",
         "1 session 4000"},
        {"END_STREAM without a close: reset NO_ERROR",
         "/echo",
         [](Client& c) { c.ws(1, "", kES); },
         {"RST 1 0"},
         "1 app disconnect 1005 ",
         "1 session 1005"},
        {"client RST_STREAM: nothing sent back",
         "/echo",
         [](Client& c) { c.send(wire(FT::RST_STREAM, 0, 1, be32(8))); },
         {},
         "1 app disconnect 1006 stream reset: 8",
         "1 session 1006"},
        {"server shutdown: close 1001",
         "/echo",
         [](Client& c) { c.shared->watch.first.publish(Shutdown::Stop); },
         {"ws 1 close 1001", "DATA 1 0 es"},
         "1 app disconnect 1001 ",
         "1 session 1001"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.open(1, k.path);
        ASSERT_EQ(c.read_until("HEADERS 1"), Lines{kAccept});
        k.act(c);
        if (k.wire.empty()) {
            EXPECT_EQ(c.sync(), Lines{}) << "nothing is sent back";
        } else {
            EXPECT_EQ(c.read_until(k.wire.back()), k.wire);
        }
        if (k.wire.size() == 2) {
            // The server's side ended after its close: the client ends its own side (with
            // its close reply when it did not start the handshake), and that is the end of
            // the stream, with no reset.
            c.ws(1, k.path == "/close" ? ws_close(4000) : std::string(), kES);
            EXPECT_EQ(c.sync(), Lines{}) << "no RST_STREAM after a complete handshake";
        }
        // The session's end is reported after its last frame was handed over.
        auto events = velmor::test::settle([&] { return c.shared->all(); },
                                           [](const Lines& e) { return e.size() >= 2; })
                          .value;
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events, (Lines{k.app, k.session}));
    }
}

// A session whose application takes nothing stops taking the stream's input, and DATA waits
// in the stream's channel: the stream's reset or the connection's end, behind it, still ends
// the session, and the application is left with the messages it was given, then the end.
TEST(H2WebSocket, SessionThatTakesNothingLearnsThatItsPeerLeft) {
    struct Case {
        const char* name;
        std::function<void(Client&)> leave;
        std::string app;
        std::string session;
    };
    const std::string queued = std::to_string(websocket::kAppQueueCapacity) + " messages, ";
    const std::vector<Case> cases = {
        {"stream reset", [](Client& c) { c.send(wire(FT::RST_STREAM, 0, 1, be32(8))); },
         "1 app " + queued + "disconnect 1006 stream reset: 8", "1 session 1006"},
        {"connection end", [](Client& c) { c.end_input(); }, "1 app " + queued + "disconnect 1005 ",
         "1 session 1005"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.open(1, "/unread");
        ASSERT_EQ(c.read_until("HEADERS 1"), Lines{kAccept});
        std::string burst;
        for (std::size_t i = 0; i < websocket::kAppQueueCapacity + 8; ++i) {
            burst += ws_frame(0x81, "m" + std::to_string(i));
        }
        c.ws(1, burst);
        c.ws(1, ws_frame(0x82, std::string(4096, 'u')));
        EXPECT_EQ(c.sync(), Lines{}) << "the session took what it could, and answered nothing";
        k.leave(c);
        auto events = velmor::test::settle([&] { return c.shared->all(); },
                                           [](const Lines& e) { return e.size() >= 2; })
                          .value;
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events, (Lines{k.app, k.session}));
    }
}

// Two sessions and a plain request share one connection; a reset ends only its session.
TEST(H2WebSocket, SessionsAndARequestMultiplexed) {
    Client c;
    c.open(1, "/echo");
    c.open(3, "/echo");
    c.send(wire(FT::HEADERS, kEH | kES, 5, block_of(get("/plain"))));
    Lines heads = c.read_until("DATA 5");
    std::sort(heads.begin(), heads.end());
    EXPECT_EQ(heads, (Lines{"DATA 5 6 es", kAccept, "HEADERS 3 :status=200 server=velmor",
                            "HEADERS 5 :status=200"}));
    c.ws(3, ws_frame(0x81, "three"));
    c.ws(1, ws_frame(0x81, "one"));
    Lines echoed = c.read_until("ws 1");
    EXPECT_EQ(echoed, (Lines{"ws 3 text three", "ws 1 text one"}));
    c.send(wire(FT::RST_STREAM, 0, 3, be32(8)));
    c.ws(1, ws_frame(0x81, "still"));
    EXPECT_EQ(c.read_until("ws 1"), Lines{"ws 1 text still"});
    c.ws(3, ws_frame(0x81, "gone"));
    EXPECT_EQ(c.sync(), Lines{"RST 3 5"}) << "DATA on the reset stream is refused, not echoed";
}

// A refusal before the accept is an ordinary response that ends the stream.
TEST(H2WebSocket, RefusalIsAnOrdinaryResponse) {
    Client c;
    c.open(1, "/deny");
    EXPECT_EQ(c.read_until("HEADERS 1"), Lines{"HEADERS 1 es :status=403 server=velmor"});
}

// A client that grants no window: the session's output stops at the stream's bound, the
// application is held in its send, and everything flows once the window opens.
TEST(H2WebSocket, PeerThatDoesNotReadHoldsTheApplication) {
    Client c;
    c.send(wire(FT::SETTINGS, 0, 0, setting(4, 0)));
    c.open(1, "/flood");
    ASSERT_EQ(c.read_until("HEADERS 1"), Lines{kAccept});
    const auto taken = velmor::test::settle([&] { return c.shared->flood_taken.load(); },
                                            [](std::size_t n) { return n > 0; }, 200ms);
    ASSERT_TRUE(taken.settled) << "the application waits in its send";
    const std::size_t held = taken.value;
    // In messages: the writer's queue up to its mark, three passes of output (the last one
    // the writer took, one undrained in the ingress, one the session holds), the
    // application's queue and the one in its hand.
    const std::size_t pass = websocket::detail::kMaxOutputPerPass / kFloodMessage + 1;
    const std::size_t bound =
        kStreamSendBufferLimit / kFloodMessage + 3 * pass + websocket::kAppQueueCapacity + 1;
    EXPECT_LE(held, bound);
    EXPECT_GE(held, kStreamSendBufferLimit / kFloodMessage) << "the stream's bound was used";

    c.send(wire(FT::SETTINGS, 0, 0, setting(4, 0x7fffffff)) +
           wire(FT::WINDOW_UPDATE, 0, 0, be32(0x7fffffff - 65'535)));
    for (int i = 0; i < 200 && c.data_bytes < 4 * kStreamSendBufferLimit; ++i) {
        if (c.read_until("ws 1").back() == "timeout") {
            break;
        }
    }
    EXPECT_GE(c.data_bytes, 4 * kStreamSendBufferLimit) << "output resumed";
    EXPECT_GT(c.shared->flood_taken.load(), held);
    c.send(wire(FT::RST_STREAM, 0, 1, be32(8)));
}

}  // namespace
}  // namespace velmor::h2
