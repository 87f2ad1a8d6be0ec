// The HTTP/2 connection task over a real socket pair: the server side runs on an io_context
// thread, the client is the test thread with a blocking socket, frames built by hand.

#include "h2/connection_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/held_input.hpp"
#include "h2_test_util.hpp"
#include "http/request_input.hpp"
#include "support/h2_socket_pair.hpp"
#include "support/settle.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using frame::test::wire;
using FT = FrameType;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr std::uint8_t kEH = fl::kEndHeaders;
constexpr std::uint8_t kES = fl::kEndStream;

Fields post(std::string path = "/") {
    return {
        {":method", "POST"}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "a"}};
}

// What the handler saw, shared with the test thread.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<std::size_t> body_bytes{0};
    std::atomic<std::size_t> sent_bytes{0};
    std::atomic<bool> release_held{false};  // lets /hold tasks end
    // Body bytes /pile tasks keep (got, not taken); `drop_piles` makes them take them all.
    std::atomic<std::size_t> piled{0};
    std::atomic<bool> drop_piles{false};
    // Counted by a probe task on the connection's thread; `spawn_ticks` holds its count at
    // each stream's start.
    std::atomic<std::uint64_t> probe_ticks{0};
    std::vector<std::uint64_t> spawn_ticks;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The events once at least `n` arrived and no more follow.
    std::vector<std::string> settled(std::size_t n) {
        return velmor::test::settle(
                   [this] { return all(); },
                   [n](const std::vector<std::string>& e) { return e.size() >= n; })
            .value;
    }
};

// How the test application answers, chosen by the request path.
//   /echo     reads the body, answers "<n> bytes"
//   /big/<n>  answers n bytes of body in 16 KiB sends
//   /wait     reads the body until it ends or is reset, reports it, then tries to answer
//   /pile     keeps every body item it gets, as an application that has not taken them,
//             until `drop_piles` is set; then takes them and the rest; reports the end
//   anything else: 200 with the path as body
asio::awaitable<void> run_stream(StreamContext ctx, std::shared_ptr<Seen> seen) {
    const std::uint32_t id = ctx.start.stream.stream_id;
    const std::string path(ctx.start.stream.head.target.path_and_query().view());
    auto respond = [&](std::string body) -> asio::awaitable<VoidResult> {
        CommandBatch b;
        b.push_back(cmd::SendHeaders{false, 200, id, {}});
        b.push_back(cmd::SendData{true, id, PayloadBytes(Bytes::copy_from(body))});
        co_return co_await ctx.writer.send(std::move(b));
    };
    if (path == "/echo" || path == "/wait") {
        std::size_t n = 0;
        std::string last = "channel ended";
        // As an application in receive(): the stream's account hears that it waits with
        // nothing to take (the application's body channel tells it so in the server).
        auto next = [&]() -> asio::awaitable<std::optional<StreamInput>> {
            if (auto ready = ctx.body.try_next()) {
                co_return std::move(*ready);
            } else if (ready.error() == runtime::TryRecvError::Closed) {
                co_return std::nullopt;
            }
            if (ctx.body.demand()) {
                ctx.body.demand()->set_demand(true);
            }
            std::optional<StreamInput> item = co_await ctx.body.next();
            if (ctx.body.demand()) {
                ctx.body.demand()->set_demand(false);
            }
            co_return item;
        };
        while (auto item = co_await next()) {
            if (item->kind == StreamInput::Kind::Data) {
                n += item->data.size();
                seen->body_bytes += item->data.size();
                continue;
            }
            last = item->kind == StreamInput::Kind::End ? "end"
                                                        : "reset " + frame::to_string(item->code);
            break;
        }
        seen->add(std::to_string(id) + " body " + last);
        VoidResult r = co_await respond(std::to_string(n) + " bytes");
        seen->add(std::to_string(id) + (r ? " sent" : " send failed"));
        co_return;
    }
    if (path == "/pile") {
        // An application that takes its body's items and keeps them, so that what it was
        // handed stays charged.
        std::vector<StreamInput> pile;
        std::string last = "channel ended";
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            if (seen->drop_piles && !pile.empty()) {
                for (const StreamInput& in : pile) {
                    seen->piled -= in.data.size();
                    seen->body_bytes += in.data.size();
                }
                pile.clear();
            }
            runtime::TryRecv<StreamInput> item = ctx.body.try_next();
            if (item && item->kind == StreamInput::Kind::Data) {
                if (seen->drop_piles) {
                    seen->body_bytes += item->data.size();
                } else {
                    seen->piled += item->data.size();
                    pile.push_back(std::move(*item));
                }
                continue;
            }
            if (item) {
                last = item->kind == StreamInput::Kind::End
                           ? "end"
                           : "reset " + frame::to_string(item->code);
                break;
            }
            if (item.error() == runtime::TryRecvError::Closed) {
                break;
            }
            tick.expires_after(2ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        for (const StreamInput& in : pile) {
            seen->piled -= in.data.size();
        }
        pile.clear();
        seen->add(std::to_string(id) + " pile " + last);
        co_return;
    }
    if (path == "/hold") {
        // An application that ignores the disconnect and runs on until released.
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!seen->release_held) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        seen->add(std::to_string(id) + " released");
        co_return;
    }
    if (path.starts_with("/big/")) {
        const std::size_t total = std::stoul(path.substr(5));
        CommandBatch head;
        head.push_back(cmd::SendHeaders{false, 200, id, {}});
        if (!co_await ctx.writer.send(std::move(head))) {
            co_return;
        }
        const std::string chunk(16'384, 'b');
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
            CommandBatch b;
            b.push_back(cmd::SendData{sent + chunk.size() >= total, id,
                                      PayloadBytes(Bytes::copy_from(chunk))});
            if (!co_await ctx.writer.send(std::move(b))) {
                seen->add(std::to_string(id) + " send failed");
                co_return;
            }
            seen->sent_bytes += chunk.size();
        }
        seen->add(std::to_string(id) + " sent");
        co_return;
    }
    (void)co_await respond(path);
}

class TestHandler : public StreamHandler {
  public:
    explicit TestHandler(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::optional<std::uint16_t> admit(const StreamStart& s) override {
        if (s.stream.head.target.path_and_query().view() == "/busy") {
            return 503;
        }
        return std::nullopt;
    }
    void spawn(StreamContext ctx) override {
        {
            std::lock_guard lock(seen_->mutex);
            seen_->spawn_ticks.push_back(seen_->probe_ticks);
        }
        asio::co_spawn(executor_, run_stream(std::move(ctx), seen_), asio::detached);
    }
    asio::any_io_executor executor_;

  private:
    std::shared_ptr<Seen> seen_;
};

// A server connection and its client, with the test application as the stream handler.
class Peer {
  public:
    // `initial`: bytes the connection starts with, as read by the protocol's detection.
    explicit Peer(ConnectionOptions options = {}, Link link = Link::Unix,
                  const std::string& initial = {})
        : seen(std::make_shared<Seen>()), handler(seen), conn(link) {
        handler.executor_ = conn.io.executor();
        conn.start(std::move(options), handler, initial);
    }

    void send(const std::string& bytes) { conn.send(bytes); }
    // Frames as lines until `until` matches a line (or the socket closes / 5 s pass).
    // WINDOW_UPDATE and the server's SETTINGS are left out unless `all`.
    Lines read_until(const std::string& until, bool all = false,
                     std::chrono::milliseconds wait = 5s) {
        Lines out;
        const auto give_up = std::chrono::steady_clock::now() + wait;
        frame::Frame f;
        for (;;) {
            if (std::optional<std::string> end = conn.next_frame(f, give_up)) {
                out.push_back(*end);
                return out;
            }
            std::string l = log_.line(f);
            if (f.is(FT::DATA)) {
                data_bytes += f.payload.size();
            }
            if (all || (l != "SETTINGS" && !l.starts_with("WINDOW_UPDATE"))) {
                out.push_back(l);
            }
            if (l.starts_with(until)) {
                return out;
            }
        }
    }
    // The connection task's result ("ok" or the error's text), waiting at most 5 s.
    std::string result() { return conn.result(); }

    std::shared_ptr<Seen> seen;
    TestHandler handler;  // outlives the connection
    H2SocketPair conn;
    std::size_t data_bytes = 0;

  private:
    FrameLog log_;
};

std::string headers(std::uint32_t id, const Fields& f, std::uint8_t flags) {
    return wire(FT::HEADERS, flags, id, block_of(f));
}
std::string data(std::uint32_t id, std::string_view payload, std::uint8_t flags = 0) {
    return wire(FT::DATA, flags, id, payload);
}

TEST(ConnectionLoopTest, PrefaceSettingsAndRequests) {
    Peer p;
    EXPECT_EQ(p.read_until("SETTINGS ack", true),
              (Lines{"SETTINGS", "WINDOW_UPDATE 0 16711681", "SETTINGS ack"}));
    p.send(headers(1, get("/hello"), kEH | kES));
    EXPECT_EQ(p.read_until("DATA 1"), (Lines{"HEADERS 1 :status=200", "DATA 1 6 es"}));
    // A request without a body: its source gives the end at once.
    p.send(headers(5, get("/echo"), kEH | kES));
    EXPECT_EQ(p.read_until("DATA 5"), (Lines{"HEADERS 5 :status=200", "DATA 5 7 es"}));
    EXPECT_EQ(p.seen->all(), (Lines{"5 body end", "5 sent"}));
    // Refused at admission: the connection answers itself.
    p.send(headers(7, get("/busy"), kEH | kES));
    EXPECT_EQ(p.read_until("HEADERS 7"), (Lines{"HEADERS 7 es :status=503"}));
    p.send(wire(FT::GOAWAY, 0, 0, be32(7) + be32(0)));
    EXPECT_EQ(p.read_until("GOAWAY"), (Lines{"GOAWAY 7 0 "}));
    EXPECT_EQ(p.read_until("closed"), (Lines{"closed"}));
    EXPECT_EQ(p.result(), "ok");
}

// Many streams at once, each answered on its own; bodies interleave on the wire.
TEST(ConnectionLoopTest, ManyConcurrentStreams) {
    Peer p;
    std::string burst;
    for (std::uint32_t id = 1; id <= 99; id += 2) {
        burst += headers(id, get("/big/200000"), kEH | kES);
    }
    // Enough window for every response at once.
    burst += wire(FT::WINDOW_UPDATE, 0, 0, be32(50'000'000));
    p.send(wire(FT::SETTINGS, 0, 0, setting(4, 1'000'000)) + burst);
    std::size_t ends = 0;
    std::size_t switches = 0;
    std::string last_stream;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (ends < 50 && std::chrono::steady_clock::now() < give_up) {
        for (const std::string& l : p.read_until("DATA")) {
            if (!l.starts_with("DATA")) {
                continue;
            }
            const std::string sid = l.substr(5, l.find(' ', 5) - 5);
            switches += sid != last_stream ? 1 : 0;
            last_stream = sid;
            ends += l.ends_with(" es") ? 1 : 0;
        }
    }
    EXPECT_EQ(ends, 50u);
    EXPECT_EQ(p.data_bytes, 50u * (200'000 / 16'384 + 1) * 16'384);
    EXPECT_GT(switches, 50u) << "responses were written one after the other";
}

// An upload larger than both receive windows: credit comes back as the application reads.
TEST(ConnectionLoopTest, UploadLargerThanTheWindow) {
    Peer p;
    p.read_until("SETTINGS ack");
    p.send(headers(1, post("/echo"), kEH));
    const std::size_t total = 20u * 1024 * 1024;  // above the 16 MiB windows
    const std::string chunk(16'384, 'u');
    std::int64_t window = 16'777'216;
    std::size_t sent = 0;
    Lines replies;
    while (sent < total) {
        while (window >= static_cast<std::int64_t>(chunk.size()) && sent < total) {
            p.send(data(1, chunk, sent + chunk.size() == total ? kES : 0));
            sent += chunk.size();
            window -= static_cast<std::int64_t>(chunk.size());
        }
        if (sent < total) {
            for (const std::string& l : p.read_until("WINDOW_UPDATE 1 ", true)) {
                if (l.starts_with("WINDOW_UPDATE 1 ")) {
                    window += std::stoll(l.substr(16));
                }
                ASSERT_NE(l, "timeout") << "upload stalled at " << sent;
            }
        }
    }
    EXPECT_EQ(p.read_until("DATA 1"), (Lines{"HEADERS 1 :status=200", "DATA 1 14 es"}));
    EXPECT_EQ(p.seen->body_bytes.load(), total);
}

// The peer's window is shut: the response waits, yet PING is answered at once, and a
// window update lets the rest through.
TEST(ConnectionLoopTest, PingAnsweredWhileAResponseWaits) {
    Peer p;
    p.read_until("SETTINGS ack");
    p.send(headers(1, get("/big/1048576"), kEH | kES));
    Lines got = p.read_until("DATA 1");
    p.send(wire(FT::PING, 0, 0, "12345678"));
    got = p.read_until("PING");
    EXPECT_EQ(got.back(), "PING ack 12345678");
    EXPECT_EQ(p.data_bytes, 65'535u);
    p.send(wire(FT::WINDOW_UPDATE, 0, 0, be32(2'000'000)) +
           wire(FT::WINDOW_UPDATE, 0, 1, be32(2'000'000)));
    for (int i = 0; i < 200 && p.data_bytes < 1'048'576; ++i) {
        p.read_until("DATA 1");
    }
    EXPECT_EQ(p.data_bytes, 1'048'576u);
}

// A peer that opens a huge window and then reads nothing: the application is held at
// the stream's send bound and the stalled write ends the connection.
TEST(ConnectionLoopTest, PeerThatStopsReadingIsCutByTheWriteStall) {
    ConnectionOptions o;
    o.timeouts.write_stall = 300ms;
    Peer p(o);
    p.send(wire(FT::SETTINGS, 0, 0, setting(4, 0x7fffffff)) +
           wire(FT::WINDOW_UPDATE, 0, 0, be32(0x7fffffff - 65'535)));
    p.send(headers(1, get("/big/1073741824"), kEH | kES));
    EXPECT_EQ(p.result(), "HTTP/2 write stalled");
    // Socket buffers plus the stream's bound, far below the 1 GiB asked for.
    EXPECT_LT(p.seen->sent_bytes.load(), 16u * 1024 * 1024);
}

// The write stall is time without progress: a client that reads slowly is never cut for
// it, however long its response takes, and gets every byte once it reads fast; one whose
// socket takes nothing at all for the stall time is cut.
TEST(ConnectionLoopTest, WriteStallIsTimeWithoutProgress) {
    constexpr std::size_t kResponse = 1'048'576;
    constexpr auto kStall = 2s;
    struct Row {
        const char* name;
        std::size_t bytes_per_second;  // what the client reads at first
    };
    for (const Row& row : {Row{"reads 10,000 bytes a second", 10'000}, Row{"reads nothing", 0}}) {
        SCOPED_TRACE(row.name);
        ConnectionOptions o;
        o.timeouts.write_stall = kStall;
        Peer p(o, Link::TcpSmallOutput);
        // Windows far larger than the response: only the socket holds it back.
        p.send(wire(FT::SETTINGS, 0, 0, setting(4, 0x7fffffff)) +
               wire(FT::WINDOW_UPDATE, 0, 0, be32(0x7fffffff - 65'535)));
        p.send(headers(1, get("/big/" + std::to_string(kResponse)), kEH | kES));
        if (row.bytes_per_second == 0) {
            EXPECT_EQ(p.result(), "HTTP/2 write stalled");
            continue;
        }
        // Four stall times at that pace, each pass's 64 KiB of output taking the socket
        // seconds; a tick that comes late (a busy machine) reads what it is due, so the pace
        // holds on average.
        std::size_t pulled = 0;
        const auto slow_from = std::chrono::steady_clock::now();
        for (auto now = slow_from; now < slow_from + 4 * kStall;
             now = std::chrono::steady_clock::now()) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - slow_from).count();
            const std::size_t due = row.bytes_per_second * static_cast<std::size_t>(elapsed) / 1000;
            if (due > pulled) {
                pulled += p.conn.pull(due - pulled);
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(pulled, 20'000u) << "the server wrote next to nothing";
        for (int i = 0; i < 1000 && p.data_bytes < kResponse; ++i) {
            const Lines got = p.read_until("DATA 1");
            ASSERT_TRUE(got.back().starts_with("DATA 1")) << got.back();
        }
        EXPECT_EQ(p.data_bytes, kResponse);
        p.send(wire(FT::PING, 0, 0, "still???"));
        EXPECT_EQ(p.read_until("PING").back(), "PING ack still???");
    }
}

// RST_STREAM from the peer: the application's body ends with the reset, and its answer
// is refused.
TEST(ConnectionLoopTest, PeerResetReachesTheApplication) {
    Peer p;
    p.read_until("SETTINGS ack");
    p.send(headers(1, post("/wait"), kEH) + data(1, "abc"));
    p.send(wire(FT::RST_STREAM, 0, 1, be32(8)));
    EXPECT_EQ(p.seen->settled(2), (Lines{"1 body reset 8", "1 send failed"}));
    // Nothing was written for the stream; the connection goes on.
    p.send(headers(3, get("/x"), kEH | kES));
    EXPECT_EQ(p.read_until("DATA 3"), (Lines{"HEADERS 3 :status=200", "DATA 3 2 es"}));
}

// Graceful shutdown: GOAWAY at once, running streams finish, then the final GOAWAY.
TEST(ConnectionLoopTest, ShutdownDrainsRunningStreams) {
    Peer p;
    p.read_until("SETTINGS ack");
    p.send(headers(1, post("/wait"), kEH));
    p.send(wire(FT::PING, 0, 0, "synced!!"));
    p.read_until("PING");
    p.conn.ingress->request_shutdown();
    EXPECT_EQ(p.read_until("GOAWAY"), (Lines{"GOAWAY 1 0 "}));
    p.send(headers(3, get("/x"), kEH | kES));
    EXPECT_EQ(p.read_until("RST 3"), (Lines{"RST 3 7"}));
    p.send(data(1, "done", kES));
    EXPECT_EQ(p.read_until("closed"),
              (Lines{"HEADERS 1 :status=200", "DATA 1 7 es", "GOAWAY 1 0 ", "closed"}));
    EXPECT_EQ(p.result(), "ok");
}

// The peer said GOAWAY first: the shutdown writes no GOAWAY of its own, only the final
// one once the running stream ends.
TEST(ConnectionLoopTest, ShutdownAfterThePeersGoaway) {
    Peer p;
    p.read_until("SETTINGS ack");
    p.send(headers(1, post("/wait"), kEH) + wire(FT::GOAWAY, 0, 0, be32(0) + be32(0)));
    p.send(wire(FT::PING, 0, 0, "synced!!"));
    p.read_until("PING");
    p.conn.ingress->request_shutdown();
    p.send(wire(FT::PING, 0, 0, "again!!!"));
    EXPECT_EQ(p.read_until("PING"), (Lines{"PING ack again!!!"}));
    p.send(data(1, "done", kES));
    EXPECT_EQ(p.read_until("closed"),
              (Lines{"HEADERS 1 :status=200", "DATA 1 7 es", "GOAWAY 1 0 ", "closed"}));
}

TEST(ConnectionLoopTest, ShutdownDeadlineCutsAStuckStream) {
    ConnectionOptions o;
    o.timeouts.graceful_shutdown = 200ms;
    Peer p(o);
    p.read_until("SETTINGS ack");
    p.send(headers(1, post("/wait"), kEH));
    p.send(wire(FT::PING, 0, 0, "synced!!"));
    p.read_until("PING");
    p.conn.ingress->request_shutdown();
    EXPECT_EQ(p.read_until("closed"), (Lines{"GOAWAY 1 0 ", "GOAWAY 1 0 ", "closed"}));
    EXPECT_EQ(p.result(), "ok");
    // The stuck application learns the end through its body.
    EXPECT_EQ(p.seen->settled(2), (Lines{"1 body channel ended", "1 send failed"}));
}

// Floods end the connection with ENHANCE_YOUR_CALM (11) without waiting on anyone.
TEST(ConnectionLoopTest, FloodsAreAnsweredWithEnhanceYourCalm) {
    struct Row {
        const char* name;
        std::string prefix;
        std::function<std::string(std::uint32_t)> unit;  // the i-th of the flood
        std::uint32_t times;
        std::string goaway;
    };
    auto again = [](std::string unit) { return [unit](std::uint32_t) { return unit; }; };
    const std::string open_body = headers(1, post("/wait"), kEH);
    const std::vector<Row> rows = {
        {"PING flood", "", again(wire(FT::PING, 0, 0, "pingping")), 200, "GOAWAY 0 11 "},
        {"SETTINGS flood", "", again(wire(FT::SETTINGS, 0, 0, "")), 200, "GOAWAY 0 11 "},
        {"empty DATA flood", open_body, again(data(1, "")), 200, "GOAWAY 1 11 "},
        {"CONTINUATION flood", wire(FT::HEADERS, 0, 1, block_of(get())),
         again(wire(FT::CONTINUATION, 0, 1, "")), 600,
         "GOAWAY 1 11 request header block split into too many frames"},
        // Each answered with RST_STREAM PROTOCOL_ERROR, and none starts an application.
        {"malformed request flood", "",
         [](std::uint32_t i) { return headers(2 * i + 1, with(get(), {{"", "x"}}), kEH | kES); },
         2 * kMaxResetsPerWindow,
         "GOAWAY " + std::to_string(2 * kMaxResetsPerWindow + 1) + " 11 too many streams reset"},
    };
    for (const Row& r : rows) {
        Peer p;
        std::string burst = r.prefix;
        for (std::uint32_t i = 0; i < r.times; ++i) {
            burst += r.unit(i);
        }
        p.send(burst);
        Lines got = p.read_until("GOAWAY");
        ASSERT_FALSE(got.empty()) << r.name;
        EXPECT_TRUE(got.back().starts_with(r.goaway)) << r.name << ": " << got.back();
        EXPECT_EQ(p.result(), "ok") << r.name;
    }
}

// A batch of input that takes several turns cannot hold the connection's thread: between
// its turns the connection yields, and a probe task on the same thread runs. Stream 1 opens
// the batch and stream 3 ends it, three turns later. A stream task begins one post after
// its stream opens, so the probe may tick once between the two starts even on a thread
// held to the end; each yield adds a tick, and one of the three may fall before stream 1's
// start.
TEST(ConnectionLoopTest, ABatchOfInputIsWorkedThroughInTurns) {
    Peer p;
    (void)p.read_until("SETTINGS ack", true);
    std::atomic<bool> stop{false};
    std::promise<void> probe_done;
    asio::co_spawn(
        p.conn.io.ctx,
        [&]() -> asio::awaitable<void> {
            while (!stop) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                ++p.seen->probe_ticks;
            }
            probe_done.set_value();
        },
        asio::detached);
    // PRIORITY frames change nothing and stay under their flood limit.
    std::string batch = headers(1, get("/a"), kEH | kES);
    for (std::size_t i = 0; i < 3 * kMaxFramesPerTurn; ++i) {
        batch += wire(FT::PRIORITY, 0, 1, be32(0) + "w");
    }
    batch += headers(3, get("/b"), kEH | kES);
    p.send(batch);
    Lines got = p.read_until("DATA 3");
    stop = true;
    probe_done.get_future().wait();
    EXPECT_EQ(got.back(), "DATA 3 2 es");
    std::vector<std::uint64_t> ticks;
    {
        std::lock_guard lock(p.seen->mutex);
        ticks = p.seen->spawn_ticks;
    }
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_GE(ticks[1], ticks[0] + 2) << "one yield per turn used up";
}

// Streams that never had a task leave no entry in the ingress, however many the server
// refuses or the client resets: far more than any ring of the connection holds, each kind
// under its flood limit.
TEST(ConnectionLoopTest, StreamsWithoutATaskLeaveNothingInTheIngress) {
    Peer p;
    p.read_until("SETTINGS ack");
    std::string burst;
    const std::uint32_t refused = kMaxResetsPerWindow - 1;
    for (std::uint32_t i = 0; i < refused; ++i) {
        burst += headers(2 * i + 1, with(get(), {{"", "x"}}), kEH | kES);
    }
    // A served stream above them all; every id below it is closed, and a reset of one
    // changes nothing.
    const std::uint32_t served = 2 * kMaxInertFramesPerWindow - 1;
    burst += headers(served, get("/x"), kEH | kES);
    for (std::uint32_t id = 1; id < served; id += 2) {
        burst += wire(FT::RST_STREAM, 0, id, be32(8));
    }
    p.send(burst + wire(FT::PING, 0, 0, "synced!!"));
    Lines got = p.read_until("PING");
    ASSERT_EQ(got.back(), "PING ack synced!!");
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const std::string& l) { return l.starts_with("RST "); }),
              static_cast<std::ptrdiff_t>(refused));
    EXPECT_EQ(velmor::test::settle([&] { return p.conn.ingress->stream_entries(); },
                                   [](std::size_t n) { return n == 0; })
                  .value,
              0u);
}

TEST(ConnectionLoopTest, RapidResetFloodIsAnsweredWithEnhanceYourCalm) {
    Peer p;
    std::string burst;
    for (std::uint32_t i = 0; i < 400; ++i) {
        const std::uint32_t id = 2 * i + 1;
        burst += headers(id, post("/wait"), kEH) + wire(FT::RST_STREAM, 0, id, be32(8));
    }
    p.send(burst);
    Lines got = p.read_until("GOAWAY");
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().starts_with("GOAWAY ") && got.back().find(" 11 ") != std::string::npos)
        << got.back();
}

}  // namespace
}  // namespace velmor::h2

namespace velmor::h2 {
namespace {

// The timers that end or trim a connection. Each row: its timeouts, what the client sends,
// what it reads back until the socket closes or the marker, and what the application saw.
TEST(ConnectionLoopTest, Timers) {
    struct Row {
        const char* name;
        ConnectionTimeouts timeouts;
        std::string send;
        std::string until;
        Lines expected;
        Lines app;
    };
    ConnectionTimeouts keep_alive;
    keep_alive.keep_alive = 200ms;
    ConnectionTimeouts header;
    header.request_header = 200ms;
    ConnectionTimeouts body;
    body.request_body_idle = 200ms;
    const std::vector<Row> rows = {
        {"keep-alive on an idle connection",
         keep_alive,
         "",
         "closed",
         {"SETTINGS ack", "GOAWAY 0 0 ", "closed"},
         {}},
        {"keep-alive after the last stream",
         keep_alive,
         headers(1, get("/a"), kEH | kES),
         "closed",
         {"SETTINGS ack", "HEADERS 1 :status=200", "DATA 1 2 es", "GOAWAY 1 0 ", "closed"},
         {}},
        {"header block never completed",
         header,
         wire(FT::HEADERS, 0, 1, block_of(get())),
         "closed",
         {"SETTINGS ack", "GOAWAY 1 11 request header block timed out", "closed"},
         {}},
        {"request body stalls",
         body,
         headers(1, post("/wait"), kEH) + data(1, "abc"),
         "RST 1",
         {"SETTINGS ack", "RST 1 8"},
         {"1 body reset 8", "1 send failed"}},
    };
    for (const Row& r : rows) {
        ConnectionOptions o;
        o.timeouts = r.timeouts;
        Peer p(o);
        p.send(r.send);
        Lines got = p.read_until(r.until);
        EXPECT_EQ(got, r.expected) << r.name;
        EXPECT_EQ(p.seen->settled(r.app.size()), r.app) << r.name;
    }
}

// A stream that runs longer than the keep-alive time is never cut by it.
TEST(ConnectionLoopTest, KeepAliveWaitsForRunningStreams) {
    ConnectionOptions o;
    o.timeouts.keep_alive = 100ms;
    Peer p(o);
    p.send(headers(1, post("/wait"), kEH));
    std::this_thread::sleep_for(300ms);
    p.send(data(1, "x", kES));
    EXPECT_EQ(p.read_until("DATA 1"),
              (Lines{"SETTINGS ack", "HEADERS 1 :status=200", "DATA 1 7 es"}));
    EXPECT_EQ(p.read_until("closed"), (Lines{"GOAWAY 1 0 ", "closed"}));
}

// A frame longer than the announced maximum: GOAWAY FRAME_SIZE_ERROR with the lengths, then
// the final GOAWAY.
TEST(ConnectionLoopTest, FrameOverTheMaximumSize) {
    Peer p;
    p.send(wire(FT::DATA, 0, 1, std::string(20'000, 'x')));
    EXPECT_EQ(
        p.read_until("closed"),
        (Lines{"SETTINGS ack", "GOAWAY 0 6 frame length 20000 exceeds peer max frame size 16384",
               "GOAWAY 0 0 ", "closed"}));
    EXPECT_EQ(p.result(), "ok");
}

// While the peer's window is shut, an application that keeps sending is held at the
// stream's bound instead of queueing its whole body in the writer.
TEST(ConnectionLoopTest, SenderWaitsAtTheStreamBound) {
    Peer p;
    p.send(wire(FT::SETTINGS, 0, 0, setting(4, 0)));
    p.send(headers(1, get("/big/1073741824"), kEH | kES));
    const auto held =
        velmor::test::settle([&] { return p.seen->sent_bytes.load(); },
                             [](std::size_t n) { return n >= kStreamSendBufferLimit; });
    EXPECT_TRUE(held.settled) << "the application never waited: " << held.value;
    p.send(wire(FT::PING, 0, 0, "synced!!"));
    p.read_until("PING");
    EXPECT_LE(p.seen->sent_bytes.load(), kStreamSendBufferLimit + kIngressPermits * 16'384);
    EXPECT_GE(p.seen->sent_bytes.load(), kStreamSendBufferLimit);
}

// A writer busy with a large response the client reads as fast as it can: input is still
// read every pass, so a PING is answered within a bounded amount of DATA.
TEST(ConnectionLoopTest, PingAnsweredWhileAResponseStreams) {
    Peer p;
    p.send(wire(FT::SETTINGS, 0, 0, setting(4, 0x7fffffff)) +
           wire(FT::WINDOW_UPDATE, 0, 0, be32(0x7fffffff - 65'535)));
    p.send(headers(1, get("/big/268435456"), kEH | kES));
    for (int i = 0; i < 1000 && p.data_bytes < 4'000'000; ++i) {
        p.read_until("DATA 1");
    }
    ASSERT_GE(p.data_bytes, 4'000'000u);
    const std::size_t before = p.data_bytes;
    p.send(wire(FT::PING, 0, 0, "busy?!!!"));
    Lines got = p.read_until("PING");
    EXPECT_EQ(got.back(), "PING ack busy?!!!");
    EXPECT_LT(p.data_bytes - before, 8'000'000u) << "PING waited behind the response";
}

}  // namespace
}  // namespace velmor::h2

namespace velmor::h2 {
namespace {

// The request of an h2c upgrade as the HTTP/1.1 side will hand it over: decoded, its body
// complete, on stream 1.
StreamStart upgraded_request(const Fields& fields) {
    ConnectionCore scratch({});
    (void)scratch.on_frame(frame::test::make_frame(FT::SETTINGS, 0, 0, ""), Instant{});
    FrameResult r = scratch.on_frame(
        frame::test::make_frame(FT::HEADERS, kEH | kES, 1, block_of(fields)), Instant{});
    return std::move(*r.start);
}

// h2c: stream 1 is served before any frame arrives, and counts as used.
TEST(ConnectionLoopTest, UpgradedRequestIsStreamOne) {
    ConnectionOptions o;
    o.upgrade_settings = PeerSettingsUpdate{};
    o.upgraded_stream = upgraded_request(get("/upgraded"));
    Peer p(o);
    Lines got = p.read_until("DATA 1");
    std::erase(got, "SETTINGS ack");
    EXPECT_EQ(got, (Lines{"HEADERS 1 :status=200", "DATA 1 9 es"}));
    // A client that opens stream 1 itself reuses a closed stream.
    p.send(headers(1, get("/again"), kEH | kES));
    Lines end = p.read_until("GOAWAY");
    ASSERT_FALSE(end.empty());
    EXPECT_TRUE(end.back().starts_with("GOAWAY 1 ")) << end.back();
    EXPECT_NE(end.back(), "GOAWAY 1 0 ") << "stream 1 was not counted as used";
}

}  // namespace
}  // namespace velmor::h2

namespace velmor::h2 {
namespace {

// Streams the peer resets free their slots at once, though their tasks run on: the peer
// sees them closed. Streams the server resets hold theirs while their tasks run; those
// slots come back as the tasks end.
TEST(ConnectionLoopTest, OnlyStreamsTheServerResetsHoldTheirSlotUntilTheirTasksEnd) {
    ConnectionOptions o;
    o.limits.max_concurrent_streams = 4;
    Peer p(o);
    std::string cancelled;
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
        cancelled += headers(id, post("/hold"), kEH) + wire(FT::RST_STREAM, 0, id, be32(8));
    }
    p.send(cancelled + headers(9, get("/x"), kEH | kES));
    EXPECT_EQ(p.read_until("DATA 9"),
              (Lines{"SETTINGS ack", "HEADERS 9 :status=200", "DATA 9 2 es"}));
    std::string reset;
    for (std::uint32_t id : {11u, 13u, 15u, 17u}) {
        reset += headers(id, post("/hold"), kEH) +
                 wire(FT::WINDOW_UPDATE, 0, id, be32(0x7fffffff));  // overflows its window
    }
    p.send(reset + headers(19, get("/x"), kEH | kES));
    EXPECT_EQ(p.read_until("RST 19"),
              (Lines{"RST 11 3", "RST 13 3", "RST 15 3", "RST 17 3", "RST 19 7"}));
    p.seen->release_held = true;
    ASSERT_EQ(p.seen->settled(8).size(), 8u);
    // The tasks' end notices are handed over by the time the connection reads this PING.
    p.send(wire(FT::PING, 0, 0, "synced!!"));
    p.read_until("PING");
    p.send(headers(21, get("/x"), kEH | kES));
    EXPECT_EQ(p.read_until("DATA 21"), (Lines{"HEADERS 21 :status=200", "DATA 21 2 es"}));
}

// The answers the connection writes itself carry the default headers as they are at the
// time (their date moves on), made anew as the connection lives rather than once.
TEST(ConnectionLoopTest, AnswerHeadersAreMadeAnewAsTimePasses) {
    ConnectionOptions options;
    auto made = std::make_shared<std::atomic<int>>(0);
    options.answer_headers = {ResponseHeader::from_static("x-made", "0")};
    options.refresh_answer_headers = [made] {
        const std::string n = std::to_string(++*made);
        return ResponseHeaders{
            {PayloadBytes::from_static("x-made"), PayloadBytes(Bytes::copy_from(n))}};
    };
    Peer p(std::move(options));
    p.send(headers(1, get("/busy"), kEH | kES));
    EXPECT_EQ(p.read_until("HEADERS 1").back(), "HEADERS 1 es :status=503 x-made=0");
    // Ask again until the answer changes: the first second's answers keep the headers made
    // at the start, the next ones carry the headers made once, anew.
    std::string answer;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (std::uint32_t id = 3; std::chrono::steady_clock::now() < give_up; id += 2) {
        std::this_thread::sleep_for(50ms);
        p.send(headers(id, get("/busy"), kEH | kES));
        answer = p.read_until("HEADERS " + std::to_string(id)).back();
        const std::string prefix = "HEADERS " + std::to_string(id) + " es :status=503 x-made=";
        ASSERT_TRUE(answer.starts_with(prefix)) << answer;
        answer = answer.substr(prefix.size());
        if (answer != "0") {
            break;
        }
    }
    EXPECT_EQ(answer, "1");
}

}  // namespace
}  // namespace velmor::h2

namespace velmor::h2 {
namespace {

// Input held for applications that have not taken it: the read-ahead per stream, the
// connection's allowance, and the process's bound.

// `n` body bytes for stream `id` in DATA frames of 16 KiB, the last with END_STREAM when
// `end`.
std::string body_frames(std::uint32_t id, std::size_t n, bool end = false) {
    std::string out;
    const std::string chunk(16'384, 'b');
    for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
        const std::size_t len = std::min(chunk.size(), n - sent);
        out += data(id, std::string_view(chunk).substr(0, len), end && sent + len == n ? kES : 0);
    }
    return out;
}

// Lets the test hold the process over its bound on held input, as many connections
// holding bodies for applications that sleep would.
struct ProcessOverItsBound {
    HeldBytes hog{std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldInputBound};
};

// Waits until /pile tasks keep what the client sent, 2 * kHeldInputFloor: their connection
// holds more than its floor, and takes no input after its next pass.
void held_over_the_floor(Peer& p) {
    const auto piled = velmor::test::settle([&] { return p.seen->piled.load(); },
                                            [](std::size_t n) { return n >= 2 * kHeldInputFloor; });
    ASSERT_TRUE(piled.settled) << piled.value;
}

// An application that has not taken what it got is handed no more than the read-ahead: the
// rest stays parked, with the stream's credit (what was handed may have its credit back,
// when the connection's passes handed it before the rest came); once it takes, it gets the
// whole body.
TEST(ConnectionLoopTest, AnApplicationIsHandedAtMostTheReadAheadUntilItTakes) {
    Peer p;
    p.read_until("SETTINGS ack");
    const std::size_t total = kStreamReceiveWindow;  // twice the read-ahead
    static_assert(kStreamReceiveWindow >= 2 * http::kStreamBodyReadAhead);
    p.send(headers(1, post("/pile"), kEH) + body_frames(1, total));
    p.send(wire(FT::PING, 0, 0, "synced!!"));
    Lines got = p.read_until("PING", true);
    std::size_t credited = 0;
    for (const std::string& l : got) {
        if (l.starts_with("WINDOW_UPDATE 1 ")) {
            credited += std::stoul(l.substr(16));
        }
    }
    EXPECT_LE(credited, http::kStreamBodyReadAhead);
    const auto piled = velmor::test::settle([&] { return p.seen->piled.load(); },
                                            [](std::size_t n) { return n > 0; });
    EXPECT_TRUE(piled.settled);
    EXPECT_LE(piled.value, http::kStreamBodyReadAhead);
    p.seen->drop_piles = true;
    p.send(data(1, "", kES));
    EXPECT_EQ(p.seen->settled(1), (Lines{"1 pile end"}));
    EXPECT_EQ(p.seen->body_bytes.load(), total);
}

// A client sending all the windows allow on streams whose applications take nothing gets
// no more credit than the connection window plus the allowance; once they take, the
// connection credit comes again.
TEST(ConnectionLoopTest, AConnectionHoldsAtMostItsWindowPlusTheAllowance) {
    Peer p;
    p.read_until("SETTINGS ack", true);  // the connection window is kReceiveWindow from here
    // Enough streams that their windows together pass the connection's window and the
    // allowance: each holds at most its window beyond what it was handed.
    constexpr std::uint32_t kStreams = 24;
    std::string open;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
        open += headers(2 * i + 1, post("/pile"), kEH);
    }
    p.send(open);
    std::int64_t connection_window = kReceiveWindow;
    std::vector<std::int64_t> windows(kStreams, kStreamReceiveWindow);
    const std::size_t frame = 16'384;
    // Far beyond what may be let through; the old behaviour took all of it.
    const std::uint64_t cap = 3 * static_cast<std::uint64_t>(kReceiveWindow);
    std::uint64_t sent = 0;
    std::uint32_t next = 0;
    for (;;) {
        std::string batch;
        for (std::uint32_t tried = 0; tried < kStreams && batch.size() < 1'048'576 && sent < cap;) {
            const std::uint32_t k = next;
            next = (next + 1) % kStreams;
            if (connection_window < static_cast<std::int64_t>(frame) ||
                windows[k] < static_cast<std::int64_t>(frame)) {
                ++tried;
                continue;
            }
            tried = 0;
            batch += body_frames(2 * k + 1, frame);
            connection_window -= static_cast<std::int64_t>(frame);
            windows[k] -= static_cast<std::int64_t>(frame);
            sent += frame;
        }
        if (!batch.empty()) {
            p.send(batch);
            continue;
        }
        // Nothing may go: whatever credit the bytes sent so far earned comes before the
        // PING's answer.
        p.send(wire(FT::PING, 0, 0, "credit?!"));
        bool credited = false;
        for (const std::string& l : p.read_until("PING", true)) {
            ASSERT_NE(l, "timeout");
            if (l.starts_with("WINDOW_UPDATE ")) {
                const std::size_t sp = l.find(' ', 14);
                const auto id = static_cast<std::uint32_t>(std::stoul(l.substr(14, sp - 14)));
                const std::int64_t n = std::stoll(l.substr(sp + 1));
                (id == 0 ? connection_window : windows[(id - 1) / 2]) += n;
                credited = true;
            }
        }
        if (!credited || sent >= cap) {
            break;
        }
    }
    EXPECT_GT(sent, static_cast<std::uint64_t>(kReceiveWindow)) << "the allowance was used";
    EXPECT_LE(sent, kReceiveWindow + kConnectionHeldAllowance);
    p.seen->drop_piles = true;
    Lines got = p.read_until("WINDOW_UPDATE 0 ", true);
    EXPECT_TRUE(got.back().starts_with("WINDOW_UPDATE 0 ")) << got.back();
}

// What the client may still send, as the server's WINDOW_UPDATEs say: the connection
// window from the protocol's 65,535 (the preface's update comes in `take`, as any), the
// streams' from the window the server announces.
struct ClientCredit {
    std::int64_t connection = kInitialConnectionWindow;
    std::map<std::uint32_t, std::int64_t> streams;

    std::int64_t& stream(std::uint32_t id) {
        return streams.try_emplace(id, kStreamReceiveWindow).first->second;
    }
    // Takes the credit in `lines`; true when there was some.
    bool take(const Lines& lines) {
        bool any = false;
        for (const std::string& l : lines) {
            if (!l.starts_with("WINDOW_UPDATE ")) {
                continue;
            }
            const std::size_t sp = l.find(' ', 14);
            const auto id = static_cast<std::uint32_t>(std::stoul(l.substr(14, sp - 14)));
            const std::int64_t n = std::stoll(l.substr(sp + 1));
            (id == 0 ? connection : stream(id)) += n;
            any = true;
        }
        return any;
    }
    // What may go on stream `id` now, at most `want`.
    std::size_t room(std::uint32_t id, std::size_t want) {
        const std::int64_t r = std::min(connection, stream(id));
        return r <= 0 ? 0 : std::min(want, static_cast<std::size_t>(r));
    }
    void spend(std::uint32_t id, std::size_t n) {
        connection -= static_cast<std::int64_t>(n);
        stream(id) -= static_cast<std::int64_t>(n);
    }
};

// The client's SETTINGS and the server's answer, with the preface's credit.
ClientCredit settle_preface(Peer& p) {
    ClientCredit credit;
    credit.take(p.read_until("SETTINGS ack", true));
    return credit;
}

// Sends `total` body bytes on stream `id` (END_STREAM with the last when `end`) as the
// credit allows, reading the server's WINDOW_UPDATEs whenever it runs out. Returns what
// was sent once it is all sent, or once `patience` passes without new credit.
std::size_t send_with_credit(Peer& p, ClientCredit& credit, std::uint32_t id, std::size_t total,
                             bool end, std::chrono::milliseconds patience = 5s) {
    const std::string chunk(16'384, 'c');
    std::size_t sent = 0;
    while (sent < total) {
        std::string batch;
        while (sent < total && batch.size() < 1'048'576) {
            const std::size_t n = credit.room(id, std::min(chunk.size(), total - sent));
            if (n == 0) {
                break;
            }
            batch +=
                data(id, std::string_view(chunk).substr(0, n), end && sent + n == total ? kES : 0);
            credit.spend(id, n);
            sent += n;
        }
        if (!batch.empty()) {
            p.send(batch);
            continue;
        }
        if (!credit.take(p.read_until("WINDOW_UPDATE", true, patience))) {
            break;
        }
    }
    return sent;
}

// Over the process's bound a connection grants no credit beyond its floor, yet reads and
// answers everything its client sends; credit comes once the process has room.
TEST(ConnectionLoopTest, OverTheBoundAConnectionGrantsNoCreditButHearsItsClient) {
    ProcessOverItsBound over;
    Peer p;
    ClientCredit credit = settle_preface(p);
    EXPECT_EQ(credit.connection, kInitialConnectionWindow) << "the preface found no room";
    p.send(headers(1, post("/pile"), kEH));
    EXPECT_EQ(send_with_credit(p, credit, 1, 1024 * 1024, false, 300ms),
              static_cast<std::size_t>(kInitialConnectionWindow));
    p.send(wire(FT::PING, 0, 0, "heard?!!"));
    const Lines got = p.read_until("PING", true);
    EXPECT_EQ(got.back(), "PING ack heard?!!");
    EXPECT_FALSE(credit.take(got)) << "credit while the process had no room";
    over.hog.release();
    EXPECT_TRUE(credit.take(p.read_until("WINDOW_UPDATE 0 ", true)));
    EXPECT_GT(credit.connection, 8 * 1024 * 1024);
}

// Over the bound, a stream whose application waits for its body gets credit of its own
// while another stream of its connection holds everything the connection was granted for
// an application that does not read.
TEST(ConnectionLoopTest, OverTheBoundAStreamWhoseApplicationReadsGetsItsBody) {
    ProcessOverItsBound over;
    Peer p;
    ClientCredit credit = settle_preface(p);
    p.send(headers(1, post("/pile"), kEH));
    ASSERT_EQ(send_with_credit(p, credit, 1, 1024 * 1024, false, 300ms),
              static_cast<std::size_t>(kInitialConnectionWindow));
    p.send(headers(3, post("/echo"), kEH));
    const std::size_t total = 2 * 1024 * 1024;
    EXPECT_EQ(send_with_credit(p, credit, 3, total, true), total);
    EXPECT_EQ(p.read_until("DATA 3"),
              (Lines{"HEADERS 3 :status=200",
                     "DATA 3 " + std::to_string(std::to_string(total).size() + 6) + " es"}));
    EXPECT_EQ(p.seen->piled.load(), static_cast<std::size_t>(kInitialConnectionWindow));
}

// Past the credit limit even a starving stream waits: a thousand connections that each
// keep one stream starving must not hold their windows' worth apiece. Its body comes once
// the process falls below that limit.
TEST(ConnectionLoopTest, PastTheCreditLimitEvenAStarvingStreamWaits) {
    HeldBytes hog{std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldCreditLimit};
    Peer p;
    ClientCredit credit = settle_preface(p);
    p.send(headers(1, post("/pile"), kEH));
    ASSERT_EQ(send_with_credit(p, credit, 1, 1024 * 1024, false, 300ms),
              static_cast<std::size_t>(kInitialConnectionWindow));
    p.send(headers(3, post("/echo"), kEH));
    EXPECT_EQ(send_with_credit(p, credit, 3, 256 * 1024, false, 500ms), 0u);
    hog.shrink(kHeldCreditLimit);
    const std::size_t total = 256 * 1024;
    EXPECT_EQ(send_with_credit(p, credit, 3, total, true), total);
    EXPECT_EQ(p.read_until("DATA 3"),
              (Lines{"HEADERS 3 :status=200",
                     "DATA 3 " + std::to_string(std::to_string(total).size() + 6) + " es"}));
}

// Past the limit no stream is reset: what a stream holds is within the credit the server
// granted it, and only sessions assembling messages are shed. The stream's application
// keeps what it was handed and the connection goes on serving.
TEST(ConnectionLoopTest, PastTheLimitNoStreamIsReset) {
    Peer p;
    ClientCredit credit = settle_preface(p);
    p.send(headers(1, post("/pile"), kEH));
    ASSERT_EQ(send_with_credit(p, credit, 1, 512 * 1024, false), 512u * 1024);
    held_over_the_floor(p);
    HeldBytes hog{std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldInputLimit};
    p.send(headers(3, get("/hello"), kEH | kES));
    const Lines got = p.read_until("DATA 3");
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const std::string& line) { return line.starts_with("RST"); }),
              0);
    EXPECT_EQ(got.back(), "DATA 3 6 es");
    for (const std::string& event : p.seen->all()) {
        EXPECT_FALSE(event.starts_with("1 ")) << event;
    }
    hog.release();
    p.send(data(1, "", kES));
    EXPECT_EQ(p.seen->settled(1), (Lines{"1 pile end"}));
}

// The body-idle timer does not run while the client cannot send because the server
// withholds the credit it needs; it runs again once the credit comes.
TEST(ConnectionLoopTest, TheBodyIdleTimerWaitsWhileTheServerWithholdsCredit) {
    ProcessOverItsBound over;
    ConnectionOptions o;
    o.timeouts.request_body_idle = 200ms;
    Peer p(o);
    ClientCredit credit = settle_preface(p);
    p.send(headers(1, post("/pile"), kEH));
    ASSERT_EQ(send_with_credit(p, credit, 1, 1024 * 1024, false, 300ms),
              static_cast<std::size_t>(kInitialConnectionWindow));
    EXPECT_EQ(p.read_until("RST 1", false, 1s).back(), "timeout")
        << "the body-idle timer ran while the client had no credit";
    over.hog.release();
    EXPECT_EQ(p.read_until("RST 1").back(), "RST 1 8");
}

// A header block of more than the floor: a request with a header too large for its list
// (answered 431 once the block ends), as HEADERS and CONTINUATION frames; the frame that
// ends it is kept apart. Open while the process is over its bound, no credit bounds it,
// so the connection reads nothing more (only the block's CONTINUATION frames could come)
// and pauses.
struct BigHeaderBlock {
    std::string open;
    std::string last;
};
BigHeaderBlock big_header_block(std::uint32_t id) {
    Fields f = get();
    f.emplace_back("x-pad", std::string(2 * kHeldInputFloor + 100, 'p'));
    const std::string block = block_of(f);
    BigHeaderBlock b;
    const std::size_t piece = 16'384;
    b.open = wire(FT::HEADERS, 0, id, block.substr(0, piece));
    std::size_t at = piece;
    for (; block.size() - at > piece; at += piece) {
        b.open += wire(FT::CONTINUATION, 0, id, block.substr(at, piece));
    }
    b.last = wire(FT::CONTINUATION, kEH, id, block.substr(at));
    return b;
}
std::string big_open_header_block(std::uint32_t id) {
    return big_header_block(id).open;
}

// Waits until the connection holds its open block (and pauses at its next pass).
void block_held(std::size_t before) {
    const auto held = velmor::test::settle([&] { return held_input_total(); },
                                           [&](std::size_t n) { return n > before; });
    ASSERT_TRUE(held.settled) << held.value;
}

// While the process is over its bound, a connection with an open block reads no more than
// brings the block to its floor, and what it has read and not acted on (a frame cut short)
// counts with the block: a thousand such connections hold their read buffers as well as
// their blocks. Once there is room again the block is read to its end and its request
// served.
TEST(ConnectionLoopTest, AnOpenBlockHoldsItsFloorAtMostCountingItsReadBuffer) {
    ConnectionOptions o;
    o.timeouts.request_header = 30s;
    Peer p(o);
    settle_preface(p);
    const std::size_t quiet = held_input_total();
    std::optional<ProcessOverItsBound> over(std::in_place);
    const std::size_t before = held_input_total();
    const auto held = [&] { return held_input_total() - before; };
    const BigHeaderBlock block = big_header_block(1);
    // HEADERS and one CONTINUATION whole, then 7,000 bytes of the next frame.
    const std::size_t first = 2 * (9 + 16'384) + 7'000;
    p.send(block.open.substr(0, first));
    const auto cut_short = velmor::test::settle(held, [&](std::size_t n) { return n > 0; });
    EXPECT_EQ(cut_short.value, first - 2 * 9) << "the frame cut short is held too";
    p.send(block.open.substr(first));
    const auto paused = velmor::test::settle(held, [](std::size_t n) { return n > 0; });
    EXPECT_EQ(paused.value, kHeldInputFloor);
    over.reset();
    p.send(block.last);
    EXPECT_EQ(p.read_until("HEADERS 1").back(), "HEADERS 1 :status=200");
    const auto dropped = velmor::test::settle([] { return held_input_total(); },
                                              [&](std::size_t n) { return n == quiet; });
    EXPECT_TRUE(dropped.settled) << dropped.value;
}

// A connection's first bytes come with its protocol's detection, a read's worth of them:
// while the process is over its bound they count against the connection's first read, so a
// client that sends a header block at once is held to the floor from its first pass.
TEST(ConnectionLoopTest, BytesReadBeforeTheConnectionCountAgainstItsFirstRead) {
    ConnectionOptions o;
    o.timeouts.request_header = 30s;
    const BigHeaderBlock block = big_header_block(1);
    const std::size_t read = 60'000;
    ProcessOverItsBound over;
    const std::size_t before = held_input_total();
    Peer p(o, Link::Unix,
           std::string(kClientPreface) + wire(FT::SETTINGS, 0, 0, "") + block.open.substr(0, read));
    p.send(block.open.substr(read));
    const auto held = velmor::test::settle([&] { return held_input_total() - before; },
                                           [](std::size_t n) { return n > 0; });
    // Without room the preface granted nothing: the protocol's 65,535 bytes of window are
    // the connection's account under its floor, and the block the rest.
    EXPECT_EQ(held.value, kHeldInputFloor - 1);
    EXPECT_EQ(p.read_until("SETTINGS ack").back(), "SETTINGS ack") << "it answers meanwhile";
}

// A paused connection reads nothing, yet notices its client leaving: it ends, and what it
// held for the client is dropped.
TEST(ConnectionLoopTest, APausedConnectionWhoseClientLeavesEnds) {
    const std::size_t before = held_input_total();
    {
        Peer p;
        settle_preface(p);
        p.send(big_open_header_block(1));
        block_held(before);
        ProcessOverItsBound over;  // the connection pauses at its next pass
        p.send(wire(FT::CONTINUATION, 0, 1, std::string(16'384, '\0')));
        p.conn.shut_client();
        EXPECT_EQ(p.result(), "ok");
    }
    EXPECT_EQ(held_input_total(), before);
}

// A paused connection writes a PING of its own a second into the pause and each second
// after it, while a connection that reads writes none, however long. The ACKs of those
// PINGs, read once the connection reads again, are its own doing: the client answers them
// and sends all the PINGs the limit allows, and that is no flood.
TEST(ConnectionLoopTest, APausedConnectionProbesItsClientOnceASecond) {
    ConnectionOptions o;
    o.timeouts.request_header = 30s;
    Peer p(o);
    settle_preface(p);
    EXPECT_EQ(p.read_until("PING", false, 1500ms).back(), "timeout") << "a PING while reading";
    const BigHeaderBlock block = big_header_block(1);
    const std::size_t before = held_input_total();
    p.send(block.open);
    block_held(before);
    std::optional<ProcessOverItsBound> over(std::in_place);
    p.send(wire(FT::CONTINUATION, 0, 1, ""));  // the connection pauses at its next pass
    EXPECT_EQ(p.read_until("PING").back(), "PING liveness");
    EXPECT_EQ(p.read_until("PING").back(), "PING liveness") << "one a second";
    over.reset();
    std::string answers = block.last + wire(FT::PING, fl::kAck, 0, "liveness") +
                          wire(FT::PING, fl::kAck, 0, "liveness");
    for (std::uint32_t i = 0; i < kMaxPingsPerWindow; ++i) {
        answers += wire(FT::PING, 0, 0, "ping" + std::to_string(1000 + i));
    }
    p.send(answers);
    const std::string last = "PING ack ping" + std::to_string(999 + kMaxPingsPerWindow);
    const Lines got = p.read_until(last);
    EXPECT_EQ(got.back(), last);
    EXPECT_EQ(
        std::ranges::count_if(got, [](const std::string& l) { return l.starts_with("GOAWAY"); }),
        0);
    // Reading again, it probes no more.
    EXPECT_EQ(p.read_until("PING liveness", false, 1500ms).back(), "timeout");
}

// A client that closes its socket while its kernel still holds bytes the paused
// connection did not read sends nothing the connection could see (its FIN waits behind
// those bytes), yet its closed socket resets the connection's PING: the connection ends,
// and what it held for the client is dropped.
TEST(ConnectionLoopTest, APausedConnectionWhoseClientClosesBehindUnsentBytesEnds) {
    const std::size_t before = held_input_total();
    {
        ConnectionOptions o;
        o.timeouts.request_header = 30s;
        Peer p(o, Link::Tcp);
        settle_preface(p);
        p.send(big_open_header_block(1));
        block_held(before);
        ProcessOverItsBound over;  // the connection pauses at its next pass
        std::string more;
        for (int i = 0; i < 64; ++i) {
            more += wire(FT::CONTINUATION, 0, 1, std::string(16'384, '\0'));
        }
        EXPECT_LT(p.conn.send_until_stuck(more), more.size());
        ASSERT_GT(p.conn.unsent(), 0) << "no bytes stuck in the client's kernel";
        // Nothing left unread on the client's side: its close is a FIN, not a reset.
        EXPECT_EQ(p.read_until("nothing", false, 300ms).back(), "timeout");
        p.conn.close_client();
        EXPECT_NE(p.result(), "still running");
    }
    EXPECT_EQ(held_input_total(), before);
}

// An open header block keeps its deadline while the connection is paused (here for the
// block's own bytes): the block can only end with more input, so a paused connection would
// otherwise hold it for as long as its client stays.
TEST(ConnectionLoopTest, APausedConnectionsOpenHeaderBlockStillTimesOut) {
    ProcessOverItsBound over;
    ConnectionOptions o;
    o.timeouts.request_header = 300ms;
    Peer p(o);
    std::string block = wire(FT::HEADERS, 0, 1, block_of(get()));
    for (std::size_t n = 0; n < 2 * kHeldInputFloor; n += 16'384) {
        block += wire(FT::CONTINUATION, 0, 1, std::string(16'384, '\0'));
    }
    p.send(block);
    EXPECT_EQ(p.read_until("closed"),
              (Lines{"SETTINGS ack", "GOAWAY 1 11 request header block timed out", "closed"}));
}

}  // namespace
}  // namespace velmor::h2
