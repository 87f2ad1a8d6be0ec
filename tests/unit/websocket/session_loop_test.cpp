// The accepted-session loop over a real socket pair on a network thread: the test thread
// is both the client (blocking socket, hand-made frames) and a scripted application (the
// application side of the link).
#include "websocket/session/session_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/io_thread.hpp"
#include "bridge/websocket_link.hpp"
#include "common/held_input.hpp"
#include "h1/websocket_transport.hpp"
#include "runtime/on_executor.hpp"
#include "websocket/session/handshake.hpp"
#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using namespace std::chrono_literals;
using bridge::SessionAppHandle;
using bridge::WebSocketAppLink;
using runtime::test::IoThread;
using test::bytes_of;
using test::ByteVec;
using test::client_frame;
using test::concat;
using UnixSocket = net::UnixSocket;

enum class Shutdown : std::uint8_t { Running, Stop, Restart };
ShutdownSignal classify(const Shutdown& s) {
    switch (s) {
        case Shutdown::Running:
            return ShutdownSignal::Running;
        case Shutdown::Stop:
            return ShutdownSignal::Stop;
        case Shutdown::Restart:
            return ShutdownSignal::Restart;
    }
    return ShutdownSignal::Running;
}

// A frame as the client sees it.
struct ServerFrame {
    bool fin = false;
    bool rsv1 = false;
    std::uint8_t opcode = 0;
    std::string payload;

    std::uint16_t close_code() const {
        return payload.size() < 2
                   ? 1005
                   : static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                static_cast<std::uint8_t>(payload[1]));
    }
};

// permessage-deflate on the client's side (RFC 7692 §7.2.2: the tail 00 00 FF FF was cut).
std::string inflate_message(const std::string& data) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string in = data + std::string("\x00\x00\xff\xff", 4);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    std::string result;
    do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_SYNC_FLUSH);
        result.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    inflateEnd(&z);
    return result;
}

// permessage-deflate on the client's side: `data` compressed on its own, without the tail.
std::string deflate_message(const std::string& data, int level = Z_BEST_COMPRESSION) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out - 4);  // without the 00 00 FF FF tail
    deflateEnd(&z);
    return out;
}

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Options {
    bool deflate = false;
    std::optional<std::uint64_t> limit;
    std::optional<SteadyDuration> ping_interval;
    std::optional<SteadyDuration> ping_timeout;
    SteadyDuration graceful = 30s;
    ByteVec early_input;  // bytes that came behind the upgrade request
    bool with_watch = true;
    // The server socket's send buffer (0: the system's default).
    int send_buffer = 0;
    // What the application did before the loop started.
    std::function<void(WebSocketAppLink&)> before_start;
};

class Session {
  public:
    explicit Session(Options options = {})
        : server_(io_.ctx), client_(client_ctx_), writer_(server_) {
        asio::local::connect_pair(server_, client_);
        server_.non_blocking(true);
        if (options.send_buffer > 0) {
            server_.set_option(asio::socket_base::send_buffer_size(options.send_buffer));
        }
        BytesMut early;
        early.append(std::span<const std::uint8_t>(options.early_input));
        transport_.emplace(server_, writer_, config_, std::move(early),
                           std::array<std::uint8_t, 24>{});
        SessionSettings settings{options.limit, options.ping_interval, options.ping_timeout,
                                 options.graceful};
        ShutdownWatchRef<Shutdown> ref{options.with_watch ? &watch_rx_ : nullptr, classify};
        if (options.before_start) {
            options.before_start(*link_);
        }
        auto done = std::make_shared<std::promise<AcceptedSessionOutcome>>();
        outcome_ = done->get_future();
        auto on_end = [done](std::exception_ptr e, AcceptedSessionOutcome outcome) {
            if (e) {
                done->set_exception(e);
            } else {
                done->set_value(std::move(outcome));
            }
        };
        if (options.deflate) {
            auto mode = PerMessageDeflateEnabled::create();
            asio::co_spawn(
                io_.ctx, run_accepted_session(*transport_, *link_, std::move(*mode), settings, ref),
                on_end);
        } else {
            asio::co_spawn(io_.ctx,
                           run_accepted_session(*transport_, *link_, PerMessageDeflateDisabled{},
                                                settings, ref),
                           on_end);
        }
    }
    ~Session() {
        // Whatever a test left running ends: the peer goes, the application ends.
        std::error_code ignored;
        client_.shutdown(UnixSocket::shutdown_both, ignored);
        link_->app_finished(VoidResult{});
        if (outcome_.valid()) {
            outcome_.wait_for(5s);
        }
        io_.run_here([this] {
            std::error_code ec;
            server_.close(ec);
        });
    }

    // ---- The client ------------------------------------------------------------------
    void send(const ByteVec& bytes) { asio::write(client_, asio::buffer(bytes)); }
    // Reads exactly `n` bytes, failing the test instead of hanging when they never come.
    bool read_exact(void* into, std::size_t n) {
        auto* p = static_cast<char*>(into);
        while (n > 0) {
            pollfd fd{client_.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, 5000) != 1) {
                ADD_FAILURE() << "the server sent nothing in time";
                return false;
            }
            ssize_t got = ::recv(client_.native_handle(), p, n, 0);
            if (got <= 0) {
                ADD_FAILURE() << "the connection ended inside a frame";
                return false;
            }
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    ServerFrame read_frame() {
        std::uint8_t head[2];
        if (!read_exact(head, 2)) {
            return ServerFrame{false, false, 0xFF, {}};
        }
        ServerFrame frame{(head[0] & 0x80) != 0,
                          (head[0] & 0x40) != 0,
                          static_cast<std::uint8_t>(head[0] & 0x0F),
                          {}};
        std::uint64_t length = head[1] & 0x7F;
        EXPECT_EQ(head[1] & 0x80, 0) << "server frames are never masked";
        if (length >= 126) {
            std::uint8_t ext[8];
            const std::size_t n = length == 126 ? 2 : 8;
            if (!read_exact(ext, n)) {
                return ServerFrame{false, false, 0xFF, {}};
            }
            length = 0;
            for (std::size_t i = 0; i < n; ++i) {
                length = (length << 8) | ext[i];
            }
        }
        frame.payload.resize(length);
        if (!read_exact(frame.payload.data(), length)) {
            return ServerFrame{false, false, 0xFF, {}};
        }
        if (frame.rsv1) {
            frame.payload = inflate_message(frame.payload);
        }
        return frame;
    }
    // True when the server wrote nothing more and the client's side saw the end (the
    // session over, its socket closed).
    bool reads_end_after_session() {
        outcome();
        io_.run_here([this] {
            std::error_code ec;
            server_.close(ec);
        });
        pollfd fd{client_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, 5000) != 1) {
            return false;
        }
        std::uint8_t byte;
        return ::recv(client_.native_handle(), &byte, 1, 0) == 0;
    }
    void half_close() { client_.shutdown(UnixSocket::shutdown_send); }
    // The client goes: a reset when the server's bytes lie unread in its socket.
    void close_client() { client_.close(); }
    // Bytes that came and lie unread in the server's socket, and in the client's.
    int unread_by_server() { return unread(server_.native_handle()); }
    int unread_by_client() { return unread(client_.native_handle()); }
    // The frames the server sent that the client has not read yet.
    std::vector<ServerFrame> frames_waiting() {
        std::vector<ServerFrame> frames;
        while (unread_by_client() > 0) {
            frames.push_back(read_frame());
        }
        return frames;
    }
    // True when the server sends nothing for `span`.
    bool quiet_for(std::chrono::milliseconds span) {
        pollfd fd{client_.native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(span.count())) == 0;
    }

    // ---- The application -------------------------------------------------------------
    WebSocketAppLink& app() { return *link_; }
    void app_send(WebSocketFrameKind kind, std::string_view payload) {
        AppOutbound event = AppSend{kind, PayloadBytes(Bytes::copy_from(payload))};
        ASSERT_TRUE(eventually([&] { return link_->app_try_send(event) != OfferResult::Full; }));
    }
    void app_close(std::uint16_t code, std::string_view reason) {
        AppOutbound event = AppClose{code, Bytes::copy_from(reason)};
        ASSERT_EQ(link_->app_try_send(event), OfferResult::Taken);
    }
    // The next event for the application, rendered: "text:..", "binary:..",
    // "disconnect:<code>:<reason>", or "none" when nothing came in time.
    std::string app_receive() {
        std::optional<AppInbound> event;
        eventually([&] { return (event = link_->app_try_receive()).has_value(); });
        if (!event) {
            return "none";
        }
        if (auto* m = std::get_if<AppMessage>(&*event)) {
            return std::string(m->kind == WebSocketFrameKind::Text ? "text:" : "binary:") +
                   std::string(m->payload.view());
        }
        auto& d = std::get<AppDisconnect>(*event);
        return "disconnect:" + std::to_string(d.code) + ":" + std::string(d.reason.view());
    }

    void publish(Shutdown s) { watch_tx_.publish(s); }
    bool running() { return !result_ && outcome_.wait_for(0s) == std::future_status::timeout; }
    // The session's outcome; an empty one (and a failure) when it did not end in time, so
    // that the test goes on to its end instead of waiting for it forever.
    AcceptedSessionOutcome& outcome() {
        if (!result_) {
            if (outcome_.wait_for(10s) == std::future_status::ready) {
                result_ = outcome_.get();
            } else {
                ADD_FAILURE() << "the session never ended";
                result_.emplace();
            }
        }
        return *result_;
    }

  private:
    static int unread(int fd) {
        int n = 0;
        ::ioctl(fd, FIONREAD, &n);
        return n;
    }

    IoThread io_;
    asio::io_context client_ctx_;
    UnixSocket server_;
    UnixSocket client_;
    h1::BufferedWriter<UnixSocket> writer_;
    ServerConfig config_;
    std::optional<h1::H1WebSocketTransport<UnixSocket>> transport_;
    std::shared_ptr<WebSocketAppLink> link_ = std::make_shared<WebSocketAppLink>();
    std::pair<runtime::WatchSender<Shutdown>, runtime::WatchReceiver<Shutdown>> watch_ =
        runtime::make_watch<Shutdown>(Shutdown::Running);
    runtime::WatchSender<Shutdown>& watch_tx_ = watch_.first;
    runtime::WatchReceiver<Shutdown>& watch_rx_ = watch_.second;
    std::future<AcceptedSessionOutcome> outcome_;
    std::optional<AcceptedSessionOutcome> result_;
};

ByteVec text(std::string_view s, std::uint8_t first = 0x81) {
    return client_frame(first, bytes_of(s));
}
ByteVec close_frame(std::uint16_t code, std::string_view reason = {}) {
    ByteVec payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    payload.insert(payload.end(), reason.begin(), reason.end());
    return client_frame(0x88, payload);
}

// ---- Messages both ways --------------------------------------------------------------

class EchoTest : public ::testing::TestWithParam<bool> {};

TEST_P(EchoTest, MessagesReachTheAppAndItsAnswersReachThePeer) {
    const bool deflate = GetParam();
    const std::string big(100000, 'x');
    std::string big_binary;
    for (int i = 0; i < 70000; ++i) {
        big_binary.push_back(static_cast<char>(i * 7));
    }
    struct Case {
        const char* name;
        ByteVec wire;
        std::string app_sees;
        WebSocketFrameKind kind;
    };
    const std::vector<Case> cases = {
        {"text", text("hello"), "text:hello", WebSocketFrameKind::Text},
        {"binary", client_frame(0x82, bytes_of("\x01\x02")), "binary:\x01\x02",
         WebSocketFrameKind::Binary},
        {"empty text", text(""), "text:", WebSocketFrameKind::Text},
        {"large text", text(big), "text:" + big, WebSocketFrameKind::Text},
        {"large binary", client_frame(0x82, bytes_of(big_binary)), "binary:" + big_binary,
         WebSocketFrameKind::Binary},
        {"fragments with a ping between",
         concat({text("frag", 0x01), client_frame(0x89, bytes_of("p")), text("men", 0x00),
                 text("ted", 0x80)}),
         "text:fragmented", WebSocketFrameKind::Text},
    };
    Session s(Options{.deflate = deflate});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.send(c.wire);
        const std::string seen = s.app_receive();
        ASSERT_EQ(seen, c.app_sees);
        if (std::string(c.name) == "fragments with a ping between") {
            ServerFrame pong = s.read_frame();
            EXPECT_EQ(pong.opcode, 0xA);
            EXPECT_EQ(pong.payload, "p");
        }
        const std::string payload = seen.substr(seen.find(':') + 1);
        s.app_send(c.kind, payload);
        ServerFrame echoed = s.read_frame();
        EXPECT_TRUE(echoed.fin);
        EXPECT_EQ(echoed.opcode, c.kind == WebSocketFrameKind::Text ? 1 : 2);
        EXPECT_EQ(echoed.payload, payload);
        if (!deflate || payload.empty()) {
            EXPECT_FALSE(echoed.rsv1);
        }
        if (deflate && payload == big) {
            EXPECT_TRUE(echoed.rsv1) << "a compressible message goes out compressed";
        }
    }
    s.send(close_frame(1000, "done"));
    EXPECT_EQ(s.app_receive(), "disconnect:1000:done");
    ServerFrame answer = s.read_frame();
    EXPECT_EQ(answer.opcode, 0x8);
    EXPECT_EQ(answer.payload, std::string("\x03\xe8", 2)) << "the code echoed without reason";
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.status, 1000);
    EXPECT_TRUE(outcome.close_sent);
}

INSTANTIATE_TEST_SUITE_P(Deflate, EchoTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST(SessionLoop, InputThatCameWithTheUpgradeIsServedWithoutARead) {
    Session s(Options{.early_input = concat({text("early"), client_frame(0x89, bytes_of("hi"))})});
    EXPECT_EQ(s.app_receive(), "text:early");
    ServerFrame pong = s.read_frame();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "hi");
}

// ---- Ends decided by the application -------------------------------------------------

TEST(SessionLoop, ApplicationCloseSendsItsCodeAndReason) {
    Session s;
    s.app_send(WebSocketFrameKind::Text, "before");
    s.app_close(4001, "bye");
    EXPECT_EQ(s.read_frame().payload, "before");
    ServerFrame close = s.read_frame();
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.close_code(), 4001);
    EXPECT_EQ(close.payload.substr(2), "bye");
    EXPECT_EQ(s.outcome().status, 4001);
    EXPECT_TRUE(s.outcome().result.has_value());
    EXPECT_FALSE(s.app().abort_requested());
}

TEST(SessionLoop, RefusedApplicationCloseAnswers1011AndStopsTheApplication) {
    Session s;
    s.app_close(1005, "");
    ServerFrame close = s.read_frame();
    EXPECT_EQ(close.close_code(), 1011);
    EXPECT_EQ(close.payload.size(), 2u);
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().to_string(), "websocket close code is invalid");
    EXPECT_TRUE(s.app().abort_requested());
    AppOutbound late = AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from("late"))};
    EXPECT_EQ(s.app().app_try_send(late), OfferResult::Closed);
}

TEST(SessionLoop, ApplicationReturnSendsItsQueuedMessagesThenClose1000) {
    // Sent and ended before the loop could take anything, and sent while it runs.
    auto send_and_return = [](WebSocketAppLink& app) {
        for (const char* m : {"one", "two", "three"}) {
            AppOutbound event =
                AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from(m))};
            ASSERT_EQ(app.app_try_send(event), OfferResult::Taken);
        }
        app.app_finished(VoidResult{});
    };
    for (bool before_start : {true, false}) {
        SCOPED_TRACE(before_start ? "ended before the loop started" : "ended while it runs");
        Options options;
        if (before_start) {
            options.before_start = send_and_return;
        }
        Session s(options);
        if (!before_start) {
            send_and_return(s.app());
        }
        for (const char* m : {"one", "two", "three"}) {
            EXPECT_EQ(s.read_frame().payload, m);
        }
        ServerFrame close = s.read_frame();
        EXPECT_EQ(close.opcode, 0x8);
        EXPECT_EQ(close.close_code(), 1000);
        EXPECT_EQ(s.outcome().status, 1000);
        EXPECT_TRUE(s.outcome().app_joined);
        EXPECT_EQ(s.outcome().sent_bytes, 11u);
    }
}

TEST(SessionLoop, EveryQueuedEventGoesOutWhenABatchIsBounded) {
    // A full queue of large messages takes several bounded batches; a socket that takes
    // each batch whole must not leave the rest waiting for a wake-up that never comes.
    const std::string big(100 * 1024, 'b');
    Options options;
    options.send_buffer = 8 << 20;
    options.before_start = [&big](WebSocketAppLink& app) {
        for (std::size_t i = 0; i < kAppQueueCapacity; ++i) {
            AppOutbound event =
                AppSend{WebSocketFrameKind::Binary, PayloadBytes(Bytes::copy_from(big))};
            ASSERT_EQ(app.app_try_send(event), OfferResult::Taken);
        }
    };
    Session s(options);
    for (std::size_t i = 0; i < kAppQueueCapacity; ++i) {
        ServerFrame frame = s.read_frame();
        ASSERT_EQ(frame.payload.size(), big.size()) << "message " << i;
    }
}

TEST(SessionLoop, ApplicationErrorSendsWhatItQueuedThenCloses1011) {
    Session s;
    AppOutbound last =
        AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from(std::string_view("bye")))};
    ASSERT_EQ(s.app().app_try_send(last), OfferResult::Taken);
    s.app().app_finished(std::unexpected(VelmorError(IoError::custom("app raised"))));
    ServerFrame text = s.read_frame();
    EXPECT_EQ(text.opcode, 0x1);
    EXPECT_EQ(text.payload, "bye");
    ServerFrame close = s.read_frame();
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.close_code(), 1011);
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
    EXPECT_EQ(outcome.status, 1011);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().to_string(), "app raised");
}

TEST(SessionLoop, EventNotAllowedAfterAcceptClosesWith1011AndStopsTheApplication) {
    Session s;
    AppOutbound event = AppUnexpected{VelmorError(IoError::custom("unexpected"))};
    ASSERT_EQ(s.app().app_try_send(event), OfferResult::Taken);
    ServerFrame close = s.read_frame();
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.close_code(), 1011);
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
    EXPECT_EQ(outcome.status, 1011);
    EXPECT_TRUE(s.app().abort_requested());
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().to_string(), "unexpected");
}

// ---- Ends decided by the peer --------------------------------------------------------

TEST(SessionLoop, PeerCloseWithoutCodeIsAnsweredWithEmptyClose) {
    Session s;
    s.send(client_frame(0x88, {}));
    EXPECT_EQ(s.app_receive(), "disconnect:1005:");
    ServerFrame close = s.read_frame();
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.payload, "");
    EXPECT_EQ(s.outcome().status, 1005);
}

TEST(SessionLoop, PeerEndWithoutCloseTellsTheApplication1005AndSendsNothing) {
    Session s;
    s.send(text("last"));
    s.half_close();
    EXPECT_EQ(s.app_receive(), "text:last");
    EXPECT_EQ(s.app_receive(), "disconnect:1005:");
    EXPECT_EQ(s.outcome().status, 1005);
    EXPECT_EQ(s.outcome().received_bytes, 4u);
    EXPECT_TRUE(s.reads_end_after_session());
}

TEST(SessionLoop, ProtocolErrorsCloseWithTheirCode) {
    ByteVec unmasked{0x81, 0x02, 'h', 'i'};
    ByteVec long_ping = client_frame(0x89, ByteVec(126, 'p'));
    struct Case {
        const char* name;
        ByteVec wire;
        std::uint16_t code;
    };
    const std::vector<Case> cases = {
        {"unmasked frame", unmasked, 1002},
        {"invalid UTF-8 text", client_frame(0x81, {0xC3, 0x28}), 1007},
        {"invalid UTF-8 split across fragments",
         concat({client_frame(0x01, {'a', 0xE2}), client_frame(0x80, {0x28, 0xA1})}), 1007},
        {"message over the limit", text("0123456789abcdefg"), 1009},
        {"fragments over the limit", concat({text("0123456789", 0x01), text("abcdefg", 0x80)}),
         1009},
        {"close with an invalid code", close_frame(999), 1002},
        {"close with invalid UTF-8 reason", client_frame(0x88, {0x03, 0xE8, 0xFF}), 1002},
        {"reserved bit", text("x", 0xA1), 1002},
        {"reserved opcode", client_frame(0x83, bytes_of("x")), 1002},
        {"control frame over 125 bytes", long_ping, 1002},
        {"fragmented ping", client_frame(0x09, bytes_of("p")), 1002},
        {"continuation without a start", text("x", 0x80), 1002},
        {"new message inside a fragmented one", concat({text("a", 0x01), text("b", 0x81)}), 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(Options{.limit = 16});
        s.send(c.wire);
        EXPECT_EQ(s.app_receive(), "disconnect:" + std::to_string(c.code) + ":");
        ServerFrame close = s.read_frame();
        EXPECT_EQ(close.opcode, 0x8);
        EXPECT_EQ(close.close_code(), c.code);
        auto& outcome = s.outcome();
        EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
        EXPECT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.status, c.code);
        EXPECT_TRUE(s.app().abort_requested());
    }
}

TEST(SessionLoop, DeflateBombIsCut1009) {
    // 1 MiB of zeros compresses to about a kilobyte; the limit is 64 KiB.
    const std::string out = deflate_message(std::string(1 << 20, '\0'));
    Session s(Options{.deflate = true, .limit = 65536});
    s.send(client_frame(0xC2, bytes_of(out)));
    EXPECT_EQ(s.app_receive(), "disconnect:1009:");
    EXPECT_EQ(s.read_frame().close_code(), 1009);
}

// ---- Back-pressure -------------------------------------------------------------------

TEST(SessionLoop, FullInboundQueueDoesNotStopOutboundPingsOrShutdown) {
    Session s(Options{.ping_interval = 100ms});
    // The application receives nothing: its queue fills and a message is parked.
    ByteVec burst;
    const int count = static_cast<int>(kAppQueueCapacity) + 8;
    for (int i = 0; i < count; ++i) {
        burst = concat({burst, text("m" + std::to_string(i))});
    }
    s.send(burst);
    // Its own messages still go out, and the keepalive still pings.
    s.app_send(WebSocketFrameKind::Text, "still sending");
    bool pinged = false;
    bool sent = false;
    for (int frames = 0; frames < 20 && !(pinged && sent); ++frames) {
        ServerFrame frame = s.read_frame();
        ASSERT_NE(frame.opcode, 0xFF);
        pinged = pinged || frame.opcode == 0x9;
        sent = sent || (frame.opcode == 0x1 && frame.payload == "still sending");
    }
    EXPECT_TRUE(pinged);
    EXPECT_TRUE(sent);
    // Once the application takes them, every message comes, in order.
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(s.app_receive(), "text:m" + std::to_string(i));
    }
    // And a shutdown is still seen.
    s.publish(Shutdown::Stop);
    EXPECT_EQ(s.app_receive(), "disconnect:1001:");
}

// The application takes nothing: its queue fills, a message is parked and the socket is no
// longer read, so the peer's end or its reset comes behind bytes nobody reads. It is noticed
// all the same, and ends the session as a read that reached it would: the application keeps
// the messages it was given, and the bytes left unread are dropped.
TEST(SessionLoop, PeerThatLeavesWhileReadingIsPausedEndsTheSession) {
    struct Case {
        const char* name;
        bool reset;
        AcceptedSessionOutcome::Ending ending;
        std::string error;  // the session's; "" for none
    };
    const std::vector<Case> cases = {
        {"end of stream", false, AcceptedSessionOutcome::Ending::Stopped, ""},
        {"reset", true, AcceptedSessionOutcome::Ending::Failed,
         "Connection reset by peer (os error 104)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ByteVec burst;
        const int count = static_cast<int>(kAppQueueCapacity) + 8;
        for (int i = 0; i < count; ++i) {
            burst = concat({burst, text("m" + std::to_string(i))});
        }
        s.send(burst);
        ASSERT_TRUE(eventually([&] { return s.unread_by_server() == 0; }));
        const ByteVec unread = client_frame(0x82, ByteVec(4096, 7));
        s.send(unread);
        ASSERT_TRUE(eventually([&] {
            return s.unread_by_server() == static_cast<int>(unread.size());
        })) << "the server stopped reading";
        if (c.reset) {
            // Written while reading is paused, and never read: the client's close resets.
            s.app_send(WebSocketFrameKind::Text, "unread by the client");
            ASSERT_TRUE(eventually([&] { return s.unread_by_client() > 0; }));
            s.close_client();
        } else {
            s.half_close();
        }
        auto& outcome = s.outcome();
        EXPECT_EQ(outcome.ending, c.ending);
        EXPECT_EQ(outcome.result ? std::string() : outcome.result.error().to_string(), c.error);
        EXPECT_FALSE(outcome.close_sent);
        for (int i = 0; i < static_cast<int>(kAppQueueCapacity); ++i) {
            ASSERT_EQ(s.app_receive(), "text:m" + std::to_string(i));
        }
        if (!c.reset) {
            EXPECT_EQ(outcome.status, 1005);
            EXPECT_EQ(s.app_receive(), "disconnect:1005:");
            for (const ServerFrame& frame : s.frames_waiting()) {
                EXPECT_NE(frame.opcode, 0x8) << "no close frame";
            }
        }
    }
}

TEST(SessionLoop, MessageForAnApplicationThatNoLongerReceivesBreaksOff) {
    Session s;
    s.app().app_close_receiver();
    s.send(client_frame(0x82, bytes_of("lost")));
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Failed);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().to_string(),
              "websocket receive channel closed while delivering a binary frame");
    EXPECT_EQ(outcome.received_bytes, 4U) << "the message stays counted";
    EXPECT_TRUE(s.reads_end_after_session()) << "no close frame";
}

TEST(SessionLoop, FloodsOfFramesThatDoNoWorkCloseWith1008) {
    // Pings, unsolicited pongs, empty non-final fragments (after an empty first one).
    for (const std::uint8_t opcode : {0x89, 0x8A, 0x00}) {
        Session s;
        ByteVec burst = opcode == 0x00 ? client_frame(0x02, {}) : ByteVec{};
        for (std::uint32_t i = 0; i <= kMaxPongsPerWindow; ++i) {
            burst = concat({burst, client_frame(opcode, {})});
        }
        s.send(burst);
        std::uint8_t last = 0;
        std::uint16_t code = 0;
        for (int frames = 0; frames < 1000 && last != 0x8; ++frames) {
            ServerFrame frame = s.read_frame();
            ASSERT_NE(frame.opcode, 0xFF);
            last = frame.opcode;
            code = last == 0x8 ? frame.close_code() : 0;
        }
        EXPECT_EQ(code, 1008) << "opcode " << int(opcode);
        EXPECT_EQ(s.app_receive(), "disconnect:1008:");
        EXPECT_EQ(s.outcome().status, 1008);
    }
}

TEST(SessionLoop, InboundQueueIsBoundedByBytesButTakesOneLargeMessage) {
    WebSocketAppLink link;
    const std::size_t big = kAppInboundByteBudget + 1;
    AppMessage first{WebSocketFrameKind::Binary, Bytes::copy_from(std::string(big, 'a'))};
    EXPECT_EQ(link.try_deliver(first), OfferResult::Taken) << "one message of any size";
    AppMessage small{WebSocketFrameKind::Binary, Bytes::copy_from(std::string_view("b"))};
    EXPECT_EQ(link.try_deliver(small), OfferResult::Full);
    ASSERT_TRUE(link.app_try_receive().has_value());
    EXPECT_EQ(link.try_deliver(small), OfferResult::Taken);
    AppMessage half{WebSocketFrameKind::Binary,
                    Bytes::copy_from(std::string(kAppInboundByteBudget / 2, 'c'))};
    EXPECT_EQ(link.try_deliver(half), OfferResult::Taken);
    AppMessage more{WebSocketFrameKind::Binary,
                    Bytes::copy_from(std::string(kAppInboundByteBudget / 2, 'd'))};
    EXPECT_EQ(link.try_deliver(more), OfferResult::Full) << "past the budget";
    link.app_finished(VoidResult{});
    EXPECT_EQ(link.try_deliver(more), OfferResult::Closed) << "the application ended";
}

// ---- Held input ----------------------------------------------------------------------

// Other holders hold as much input as the process may hold (beyond their floors) while
// this lives.
struct ProcessOverItsBound {
    std::shared_ptr<HeldAccount> others = std::make_shared<HeldAccount>();
    HeldBytes held{others, kHeldInputFloor + kHeldInputBound};
};

ByteVec binary(std::size_t size, char fill) {
    return client_frame(0x82, ByteVec(size, static_cast<std::uint8_t>(fill)));
}

// True once the server's next frame is a probe: an empty ping, which it writes only once
// its reading has been paused for a while (pings are off in these sessions).
bool probed(Session& s) {
    ServerFrame frame = s.read_frame();
    return frame.opcode == 0x9 && frame.payload.empty();
}

// While the process holds as much as it may, a session reads as long as it holds less
// than its floor (the first message comes through), then reads no more: the rest of the
// second message stays in the socket. It reads on once it may: when its application takes
// what it holds, or when the process falls below its bound, each waking it.
TEST(SessionLoop, ASessionOverItsFloorReadsNoMoreWhileTheProcessIsOverItsBound) {
    const std::size_t size = kHeldInputFloor * 5 / 8;  // two are past the floor
    for (const bool by_taking : {true, false}) {
        SCOPED_TRACE(by_taking ? "the application takes a message" : "the process falls");
        std::optional<ProcessOverItsBound> over(std::in_place);
        Session s;
        s.send(concat({binary(size, 'a'), binary(size, 'b')}));
        ASSERT_TRUE(probed(s));
        EXPECT_GT(s.unread_by_server(), 0) << "the second message was not read whole";
        // Its floor, and at most the one read that took it past it.
        EXPECT_LE(held_input_total(), kHeldInputBound + net::kReadChunk);
        if (by_taking) {
            EXPECT_EQ(s.app_receive(), "binary:" + std::string(size, 'a'));
        } else {
            over.reset();
        }
        EXPECT_TRUE(eventually([&] { return s.unread_by_server() == 0; }));
        if (!by_taking) {
            EXPECT_EQ(s.app_receive(), "binary:" + std::string(size, 'a'));
        }
        EXPECT_EQ(s.app_receive(), "binary:" + std::string(size, 'b'));
    }
}

// A message that inflates to megabytes waits half-way while the process is over its bound:
// the session holds about its floor of it, and the application gets it whole once the
// process falls below the bound.
TEST(SessionLoop, AMessageInflatingPastTheFloorWaitsForTheBound) {
    const std::string zeros(4 << 20, '\0');
    std::optional<ProcessOverItsBound> over(std::in_place);
    Session s(Options{.deflate = true});
    s.send(client_frame(0xC2, bytes_of(deflate_message(zeros))));
    ASSERT_TRUE(probed(s));
    EXPECT_FALSE(s.app().app_try_receive().has_value());
    // Its floor's worth, and its inflation's state kept apart meanwhile.
    EXPECT_LT(held_input_total(), kHeldInputBound + kHeldInputFloor) << "not the message";
    over.reset();
    EXPECT_EQ(s.app_receive(), "binary:" + zeros);
    EXPECT_EQ(held_input_total(), 0u) << "taken by the application";
}

// An application waiting in receive() with nothing queued gets its message whatever the
// other holders hold: it cannot take part of one. A session paused before the application
// waits is woken by the wait.
TEST(SessionLoop, AnApplicationWaitingInReceiveGetsItsMessageWhateverOthersHold) {
    const std::string zeros(4 << 20, '\0');
    for (const bool waits_first : {true, false}) {
        SCOPED_TRACE(waits_first ? "waiting before it came" : "waiting once paused");
        ProcessOverItsBound over;
        std::atomic<int> woken{0};
        Session s(Options{.deflate = true, .before_start = [&](WebSocketAppLink& app) {
                              app.set_inbound_listener([&] { woken.fetch_add(1); });
                          }});
        if (waits_first) {
            ASSERT_TRUE(s.app().arm_inbound_listener());
        }
        s.send(client_frame(0xC2, bytes_of(deflate_message(zeros))));
        if (!waits_first) {
            ASSERT_TRUE(probed(s));
            ASSERT_TRUE(s.app().arm_inbound_listener());
        }
        EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));
        EXPECT_EQ(s.app_receive(), "binary:" + zeros);
    }
}

// Past the process's limit the session that holds the most is asked to end: one whose
// holding is a message being assembled for an application waiting in receive() (inflating,
// or gathered from fragments) closes with 1009 (too big for now); one whose holding is
// messages its application has not taken closes with 1008 and they are dropped. Either
// application gets the disconnect, what the session held is given back, and a session
// holding less than its floor goes on.
TEST(SessionLoop, PastTheLimitTheSessionHoldingTheMostIsClosed) {
    enum class Holding { Inflating, Fragments, Queued };
    for (const Holding holding : {Holding::Inflating, Holding::Fragments, Holding::Queued}) {
        SCOPED_TRACE(holding == Holding::Inflating   ? "a message being inflated"
                     : holding == Holding::Fragments ? "a message gathered from fragments"
                                                     : "messages not taken");
        Session small;
        std::optional<HeldBytes> hog;
        std::atomic<int> delivered{0};
        Session s(Options{.deflate = true, .before_start = [&](WebSocketAppLink& app) {
                              app.set_inbound_listener([&] { delivered.fetch_add(1); });
                          }});
        ASSERT_TRUE(s.app().arm_inbound_listener());
        if (holding == Holding::Inflating) {
            hog.emplace(std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldInputLimit);
            s.send(client_frame(0xC2, bytes_of(deflate_message(std::string(4 << 20, '\0')))));
        } else if (holding == Holding::Fragments) {
            // Three large fragments of a message that does not end.
            const ByteVec piece(1 << 20, 'f');
            s.send(concat(
                {client_frame(0x02, piece), client_frame(0x00, piece), client_frame(0x00, piece)}));
            ASSERT_TRUE(eventually([&] { return held_input_total() >= 2 * piece.size(); }));
            hog.emplace(std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldInputLimit);
        } else {
            // One message twice the floor: once the listener fires it is queued whole, and
            // nothing is left being assembled.
            s.send(binary(2 * kHeldInputFloor, 'a'));
            ASSERT_TRUE(eventually([&] { return delivered.load() == 1; }));
            ASSERT_EQ(held_input_total(), kHeldInputFloor) << "beyond the session's floor";
            hog.emplace(std::make_shared<HeldAccount>(), kHeldInputFloor + kHeldInputLimit);
        }
        const std::uint16_t code = holding == Holding::Queued ? 1008 : 1009;
        ServerFrame close = s.read_frame();
        EXPECT_EQ(close.opcode, 0x8);
        EXPECT_EQ(close.close_code(), code);
        EXPECT_EQ(s.app_receive(), "disconnect:" + std::to_string(code) + ":");
        EXPECT_EQ(s.outcome().status, code);
        small.send(text("still here"));
        EXPECT_EQ(small.app_receive(), "text:still here");
        hog.reset();
        EXPECT_EQ(held_input_total(), 0u);
    }
}

// A session whose reading the server paused (its application's queue is full) awaits no
// pong meanwhile: the peer's pong waits unread behind what the session left in the socket.
// Once reading goes on, the pong is read and the session lives on.
TEST(SessionLoop, APausedSessionIsNotDroppedForAPongItDidNotRead) {
    Session s(Options{.ping_interval = 50ms, .ping_timeout = 200ms});
    ByteVec burst;
    const int count = static_cast<int>(kAppQueueCapacity) + 8;
    for (int i = 0; i < count; ++i) {
        burst = concat({burst, text("m" + std::to_string(i))});
    }
    s.send(burst);
    ServerFrame ping = s.read_frame();
    ASSERT_EQ(ping.opcode, 0x9);
    s.send(client_frame(0x8A, {}));  // its pong, behind the messages the session left
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(s.running()) << "dropped while the server did not read";
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(s.app_receive(), "text:m" + std::to_string(i));
    }
    s.send(text("after"));
    EXPECT_EQ(s.app_receive(), "text:after");
    EXPECT_TRUE(s.running());
}

// Probes go out only while reading is paused, a second into the pause and every second
// after, and await no pong: a session whose pong timeout is short outlives them.
TEST(SessionLoop, AProbeGoesOutOnlyWhileReadingIsPausedAndAwaitsNoPong) {
    Session s(Options{.ping_timeout = 100ms});
    EXPECT_TRUE(s.quiet_for(1500ms)) << "nothing while reading goes on";
    ByteVec burst;
    const int count = static_cast<int>(kAppQueueCapacity) + 8;
    for (int i = 0; i < count; ++i) {
        burst = concat({burst, text("m" + std::to_string(i))});
    }
    s.send(burst);
    ASSERT_TRUE(probed(s));
    ASSERT_TRUE(probed(s));
    EXPECT_TRUE(s.running()) << "a probe's pong is not awaited";
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(s.app_receive(), "text:m" + std::to_string(i));
    }
    s.frames_waiting();
    EXPECT_TRUE(s.quiet_for(1500ms)) << "nothing once reading goes on";
    s.send(text("after"));
    EXPECT_EQ(s.app_receive(), "text:after");
}

// ---- Time and shutdown ---------------------------------------------------------------

TEST(SessionLoop, SilentPeerIsGivenUpAfterThePongTimeout) {
    Session s(Options{.ping_interval = 50ms, .ping_timeout = 100ms});
    ServerFrame ping = s.read_frame();
    EXPECT_EQ(ping.opcode, 0x9);
    EXPECT_EQ(s.app_receive(), "disconnect:1006:ping timeout");
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.status, 1006);
    EXPECT_TRUE(s.app().abort_requested());
    EXPECT_FALSE(outcome.close_sent);
}

TEST(SessionLoop, AnsweredPingsKeepTheSessionOpen) {
    // Fifteen pings take longer than one pong timeout: only answered pongs keep it open.
    Session s(Options{.ping_interval = 30ms, .ping_timeout = 300ms});
    for (int i = 0; i < 15; ++i) {
        ServerFrame ping = s.read_frame();
        ASSERT_EQ(ping.opcode, 0x9);
        s.send(client_frame(0x8A, {}));
    }
    s.app_send(WebSocketFrameKind::Text, "alive");
    ServerFrame next = s.read_frame();
    while (next.opcode == 0x9) {
        next = s.read_frame();
    }
    EXPECT_EQ(next.payload, "alive");
}

TEST(SessionLoop, ShutdownClosesWithGoingAwayOrRestart) {
    struct Case {
        Shutdown signal;
        std::uint16_t code;
    };
    for (const Case& c : {Case{Shutdown::Stop, 1001}, Case{Shutdown::Restart, 1012}}) {
        SCOPED_TRACE(c.code);
        Session s;
        s.publish(c.signal);
        EXPECT_EQ(s.app_receive(), "disconnect:" + std::to_string(c.code) + ":");
        EXPECT_EQ(s.read_frame().close_code(), c.code);
        EXPECT_EQ(s.outcome().status, c.code);
        EXPECT_TRUE(s.outcome().close_sent);
        AppOutbound late =
            AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from("late"))};
        EXPECT_EQ(s.app().app_try_send(late), OfferResult::Closed);
    }
}

TEST(SessionLoop, ShutdownHardStopsAPeerThatReadsNothing) {
    Session s(Options{.graceful = 200ms});
    // The peer reads nothing: these fill the socket buffers and the loop's output.
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 40; ++i) {
        AppOutbound event =
            AppSend{WebSocketFrameKind::Binary, PayloadBytes(Bytes::copy_from(chunk))};
        if (!eventually([&] { return s.app().app_try_send(event) != OfferResult::Full; }, 200ms)) {
            break;  // the application is held back: the output is stuck
        }
    }
    s.publish(Shutdown::Stop);
    EXPECT_EQ(s.app_receive(), "disconnect:1001:");
    auto& outcome = s.outcome();
    EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
    EXPECT_FALSE(outcome.close_sent) << "the close could never be written";
    EXPECT_TRUE(s.app().abort_requested());
}

// ---- Ends of input another transport reports -----------------------------------------

// A transport whose reads are scripted: the shape of a stream transport (HTTP/2), whose
// input can also be reset or vanish with its connection.
class ScriptedTransport {
  public:
    ScriptedTransport(asio::any_io_executor executor, std::vector<TransportRead> reads)
        : executor_(std::move(executor)), reads_(std::move(reads)) {}
    Bytes take_buffered_input() { return {}; }
    Result<TransportRead> try_read() {
        if (next_ == reads_.size()) {
            return TransportRead::would_block();
        }
        return std::move(reads_[next_++]);
    }
    Result<std::size_t> try_write(WritePieces pieces) {
        std::size_t n = 0;
        for (const auto& piece : pieces) {
            written_.append(piece.begin(), piece.end());
            n += piece.size();
        }
        return n;
    }
    template <typename CompletionToken>
    auto async_wait_io(IoWait, CompletionToken&& token) {
        // The loop waits in a parallel group: the notifier's wait must name the loop's
        // executor, or it would complete on a hidden pool.
        return runtime::on_executor(executor_,
                                    never_.async_wait(std::forward<CompletionToken>(token)));
    }
    const std::string& written() const { return written_; }

  private:
    asio::any_io_executor executor_;
    std::vector<TransportRead> reads_;
    std::size_t next_ = 0;
    std::string written_;
    runtime::Notifier never_;  // every scripted read is there from the start
};
static_assert(AcceptedWebSocketTransport<ScriptedTransport>);

asio::awaitable<void> run_scripted(std::shared_ptr<ScriptedTransport> transport,
                                   std::shared_ptr<WebSocketAppLink> link,
                                   std::shared_ptr<std::promise<AcceptedSessionOutcome>> done) {
    done->set_value(co_await run_accepted_session(*transport, *link, PerMessageDeflateDisabled{},
                                                  SessionSettings{}, ShutdownWatchRef<Shutdown>{}));
}

TEST(SessionLoop, EndsOfInputGiveTheirStatusAndNoClose) {
    auto masked_text = [](std::string_view s) {
        ByteVec frame = text(s);
        return Bytes::copy_from(std::span<const std::uint8_t>(frame));
    };
    struct Case {
        const char* name;
        TransportRead end;
        std::string app_sees;  // after the message; "none": nothing from the session
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"end of input", TransportRead::end(), "disconnect:1005:", 1005},
        {"input gone with its connection", TransportRead{TransportRead::Kind::InputClosed, {}, {}},
         "none", 1005},
        {"stream reset",
         TransportRead{TransportRead::Kind::Reset, {}, Bytes::copy_from("stream reset: 8")},
         "disconnect:1006:stream reset: 8", 1006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoThread io;
        std::vector<TransportRead> reads;
        reads.push_back(TransportRead::bytes(masked_text("before")));
        reads.push_back(c.end);
        auto transport = std::make_shared<ScriptedTransport>(io.executor(), std::move(reads));
        auto link = std::make_shared<WebSocketAppLink>();
        auto done = std::make_shared<std::promise<AcceptedSessionOutcome>>();
        auto ended = done->get_future();
        asio::co_spawn(io.ctx, run_scripted(transport, link, done), asio::detached);
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
        AcceptedSessionOutcome outcome = ended.get();
        EXPECT_EQ(outcome.ending, AcceptedSessionOutcome::Ending::Stopped);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_FALSE(outcome.close_sent);
        EXPECT_EQ(transport->written(), "") << "no close frame";
        auto first = link->app_try_receive();
        ASSERT_TRUE(first && std::holds_alternative<AppMessage>(*first));
        auto second = link->app_try_receive();
        std::string seen = "none";
        if (second) {
            auto& d = std::get<AppDisconnect>(*second);
            seen = "disconnect:" + std::to_string(d.code) + ":" + std::string(d.reason.view());
        }
        EXPECT_EQ(seen, c.app_sees);
        AppOutbound late =
            AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from("late"))};
        EXPECT_EQ(link->app_try_send(late), OfferResult::Closed) << "the send side is closed";
    }
}

// An aborted connection task cancels the session while it waits: the loop must wake up,
// let every wait it left pending complete (the transport goes with the task) and end the
// way a cancelled co_await ends, rather than sleeping until a peer or the application
// stirs.
TEST(SessionLoop, CancelledTaskEndsTheLoopOnceItsWaitsCompleted) {
    IoThread io;
    auto transport =
        std::make_shared<ScriptedTransport>(io.executor(), std::vector<TransportRead>{});
    auto link = std::make_shared<WebSocketAppLink>();
    auto done = std::make_shared<std::promise<AcceptedSessionOutcome>>();
    auto ended = done->get_future();
    asio::cancellation_signal abort;
    asio::co_spawn(io.ctx, run_scripted(transport, link, done),
                   asio::bind_cancellation_slot(abort.slot(), [done](std::exception_ptr e) {
                       if (e) {
                           done->set_exception(e);
                       }
                   }));
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout) << "nothing to end it yet";
    io.run_here([&] { abort.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the cancelled loop slept on";
    try {
        ended.get();
        ADD_FAILURE() << "a cancelled session returned an outcome";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The fixture's destructor checks that no wait of the loop was left pending.
}

// ---- The HTTP/1.1 transport's handshake answers, over TCP ------------------------------

// A TCP connection on 127.0.0.1 whose server side is answered by `serve` on a network
// thread; the client's side is read with a deadline.
class TcpConnection {
  public:
    explicit TcpConnection(ByteVec early_input = {}) : server_(io_.ctx), client_(client_ctx_) {
        asio::ip::tcp::acceptor acceptor(client_ctx_, {asio::ip::address_v4::loopback(), 0});
        client_.connect(acceptor.local_endpoint());
        net::TcpSocket accepted(io_.ctx);
        acceptor.accept(accepted);
        server_ = std::move(accepted);
        server_.non_blocking(true);
        writer_.emplace(server_);
        BytesMut early;
        early.append(std::span<const std::uint8_t>(early_input));
        const std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 §1.3
        std::array<std::uint8_t, 24> client_key{};
        std::copy(key.begin(), key.end(), client_key.begin());
        transport_.emplace(server_, *writer_, config_, std::move(early), client_key);
    }
    ~TcpConnection() {
        io_.run_here([this] {
            std::error_code ec;
            server_.close(ec);
        });
    }

    using Transport = h1::H1WebSocketTransport<net::TcpSocket>;
    Transport& transport() { return *transport_; }
    void serve(asio::awaitable<void> task) {
        auto done = std::make_shared<std::promise<void>>();
        served_ = done->get_future();
        asio::co_spawn(io_.ctx, std::move(task), [done](std::exception_ptr) { done->set_value(); });
    }
    void wait_served() { ASSERT_EQ(served_.wait_for(10s), std::future_status::ready); }

    // The answer's head, up to and including the blank line.
    std::string read_head() {
        std::string head;
        while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
            pollfd fd{client_.native_handle(), POLLIN, 0};
            char c;
            if (::poll(&fd, 1, 5000) != 1 || ::recv(client_.native_handle(), &c, 1, 0) != 1) {
                ADD_FAILURE() << "the head never ended: " << head;
                break;
            }
            head.push_back(c);
        }
        return head;
    }
    void send(const ByteVec& bytes) { asio::write(client_, asio::buffer(bytes)); }
    std::string read_available() {
        std::string got(4096, '\0');
        pollfd fd{client_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, 5000) != 1) {
            return {};
        }
        ssize_t n = ::recv(client_.native_handle(), got.data(), got.size(), 0);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return got;
    }

    ServerConfig config_;

  private:
    static int unread(int fd) {
        int n = 0;
        ::ioctl(fd, FIONREAD, &n);
        return n;
    }

    IoThread io_;
    asio::io_context client_ctx_;
    net::TcpSocket server_;
    asio::ip::tcp::socket client_;
    std::optional<h1::BufferedWriter<net::TcpSocket>> writer_;
    std::optional<Transport> transport_;
    std::future<void> served_;
};

// Coroutines are free functions taking what they keep by value (a coroutine lambda's
// captures would dangle).
asio::awaitable<void> accept_and_run(TcpConnection::Transport& transport,
                                     const ServerConfig& config,
                                     std::shared_ptr<WebSocketAppLink> link,
                                     std::shared_ptr<AcceptedSessionOutcome> outcome) {
    ResponseHeaders app_headers{ResponseHeader::from_static("x-app", "1"),
                                ResponseHeader::from_static("content-length", "5")};
    auto completed =
        complete_accept_headers({}, std::nullopt, std::move(app_headers), std::nullopt, config);
    VoidResult accepted = co_await transport.send_accept_response(*completed);
    EXPECT_TRUE(accepted);
    *outcome = co_await run_accepted_session(transport, *link, PerMessageDeflateDisabled{},
                                             SessionSettings{}, ShutdownWatchRef<Shutdown>{});
}

asio::awaitable<void> refuse(TcpConnection::Transport& transport, std::uint16_t status) {
    VoidResult sent = status == 500 ? co_await transport.send_internal_error_response()
                                    : co_await transport.send_empty_response(status);
    EXPECT_TRUE(sent);
}

std::string lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(H1WebSocketTransport, AcceptThenFramesThatCameWithTheUpgrade) {
    // The client's first frame arrived in the same packet as its upgrade request.
    TcpConnection conn(text("first"));
    conn.config_.server_header = false;
    conn.config_.date_header = false;
    auto link = std::make_shared<WebSocketAppLink>();
    auto outcome = std::make_shared<AcceptedSessionOutcome>();
    conn.serve(accept_and_run(conn.transport(), conn.config_, link, outcome));
    EXPECT_EQ(conn.read_head(),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "x-app: 1\r\n"
              "\r\n");
    std::optional<AppInbound> event;
    ASSERT_TRUE(eventually([&] { return (event = link->app_try_receive()).has_value(); }));
    ASSERT_TRUE(std::holds_alternative<AppMessage>(*event));
    EXPECT_EQ(std::get<AppMessage>(*event).payload, std::string_view("first"));
    conn.send(close_frame(1000));
    EXPECT_EQ(conn.read_available(), std::string("\x88\x02\x03\xe8", 4));
    conn.wait_served();
    EXPECT_EQ(outcome->status, 1000);
}

TEST(H1WebSocketTransport, RefusalsCloseTheConnection) {
    struct Case {
        std::uint16_t status;
        const char* status_line;
    };
    for (const Case& c : {Case{403, "HTTP/1.1 403 Forbidden\r\n"},
                          Case{500, "HTTP/1.1 500 Internal Server Error\r\n"}}) {
        SCOPED_TRACE(c.status);
        TcpConnection conn;
        conn.serve(refuse(conn.transport(), c.status));
        const std::string head = conn.read_head();
        EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), c.status_line);
        EXPECT_NE(lower(head).find("\r\ncontent-length: 0\r\n"), std::string::npos) << head;
        EXPECT_NE(lower(head).find("\r\nconnection: close\r\n"), std::string::npos) << head;
        conn.wait_served();
    }
}

// ---- The application link ------------------------------------------------------------

TEST(AppLink, DetachedSessionEndsTheApplicationsWaits) {
    auto link = std::make_shared<WebSocketAppLink>();
    AppMessage queued{WebSocketFrameKind::Text, Bytes::copy_from("q")};
    ASSERT_EQ(link->try_deliver(queued), OfferResult::Taken);
    {
        SessionAppHandle handle(link);
    }
    AppOutbound event = AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from("x"))};
    EXPECT_EQ(link->app_try_send(event), OfferResult::Closed);
    auto first = link->app_try_receive();
    ASSERT_TRUE(first && std::holds_alternative<AppMessage>(*first));
    for (int i = 0; i < 2; ++i) {
        auto end = link->app_try_receive();
        ASSERT_TRUE(end && std::holds_alternative<AppDisconnect>(*end));
        EXPECT_EQ(std::get<AppDisconnect>(*end).code, 1005);
    }
}

TEST(AppLink, QueueBoundsAndDisconnectSlot) {
    WebSocketAppLink link;
    for (std::size_t i = 0; i < kAppQueueCapacity; ++i) {
        AppMessage m{WebSocketFrameKind::Binary, Bytes::copy_from("m")};
        ASSERT_EQ(link.try_deliver(m), OfferResult::Taken);
    }
    AppMessage over{WebSocketFrameKind::Binary, Bytes::copy_from("over")};
    EXPECT_EQ(link.try_deliver(over), OfferResult::Full);
    EXPECT_EQ(over.payload, std::string_view("over")) << "a refused message stays with the caller";
    // The disconnect is never refused for lack of room, and comes after the messages.
    link.deliver_disconnect(AppDisconnect{1000, {}});
    link.deliver_disconnect(AppDisconnect{1001, {}});
    std::size_t messages = 0;
    std::optional<AppInbound> event;
    while ((event = link.app_try_receive()) && std::holds_alternative<AppMessage>(*event)) {
        ++messages;
    }
    EXPECT_EQ(messages, kAppQueueCapacity);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<AppDisconnect>(*event).code, 1000) << "the first disconnect counts";

    for (std::size_t i = 0; i < kAppQueueCapacity; ++i) {
        AppOutbound e = AppSend{WebSocketFrameKind::Text, {}};
        ASSERT_EQ(link.app_try_send(e), OfferResult::Taken);
    }
    AppOutbound extra = AppSend{WebSocketFrameKind::Text, {}};
    EXPECT_EQ(link.app_try_send(extra), OfferResult::Full);
    link.close_outbound();
    std::optional<AppOutbound> taken;
    EXPECT_EQ(link.try_take_outbound(taken), OutboundPoll::Closed) << "queued events are dropped";
    EXPECT_EQ(link.app_try_send(extra), OfferResult::Closed);
}

// A message carries its charge of held input into the queue and until the application has
// taken it; a message the queue refuses keeps it, and one that is dropped (the application
// stopped receiving, the link went) releases it.
TEST(AppLink, AQueuedMessageIsChargedUntilTakenOrDropped) {
    auto account = std::make_shared<HeldAccount>();
    auto message = [&](std::size_t size) {
        return AppMessage{WebSocketFrameKind::Binary, Bytes::copy_from(std::string(size, 'm')),
                          HeldBytes(account, size)};
    };
    {
        WebSocketAppLink link;
        AppMessage first = message(kAppInboundByteBudget);
        ASSERT_EQ(link.try_deliver(first), OfferResult::Taken);
        AppMessage refused = message(10);
        ASSERT_EQ(link.try_deliver(refused), OfferResult::Full);
        EXPECT_EQ(account->held(), kAppInboundByteBudget + 10);
        refused = AppMessage{};
        std::optional<AppInbound> taken = link.app_try_receive();
        ASSERT_TRUE(taken && std::holds_alternative<AppMessage>(*taken));
        EXPECT_EQ(account->held(), kAppInboundByteBudget) << "until the application took it";
        taken.reset();
        EXPECT_EQ(account->held(), 0u);

        AppMessage dropped = message(20);
        ASSERT_EQ(link.try_deliver(dropped), OfferResult::Taken);
        link.app_close_receiver();
        EXPECT_EQ(account->held(), 0u) << "dropped with the receiving side";
    }
    {
        WebSocketAppLink link;
        AppMessage left = message(30);
        ASSERT_EQ(link.try_deliver(left), OfferResult::Taken);
        link.detach_session();
        EXPECT_EQ(account->held(), 30u) << "still for the application to take";
    }
    EXPECT_EQ(account->held(), 0u) << "dropped with the link";
}

// The bridge's wake-up of receive(): armed only while nothing is there to take, fired
// once by the next delivery, whatever it is.
TEST(AppLink, InboundListenerFiresOnceForTheDeliveryAfterItWasArmed) {
    struct Case {
        const char* name;
        std::function<void(WebSocketAppLink&)> deliver;
    };
    const std::vector<Case> cases = {
        {"message",
         [](WebSocketAppLink& l) {
             AppMessage m{WebSocketFrameKind::Text, Bytes::copy_from("m")};
             ASSERT_EQ(l.try_deliver(m), OfferResult::Taken);
         }},
        {"disconnect", [](WebSocketAppLink& l) { l.deliver_disconnect({1000, {}}); }},
        {"session gone", [](WebSocketAppLink& l) { l.detach_session(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketAppLink link;
        int fired = 0;
        link.set_inbound_listener([&] { ++fired; });
        c.deliver(link);
        EXPECT_EQ(fired, 0) << "not armed";
        EXPECT_FALSE(link.arm_inbound_listener()) << "there is something to take already";
        EXPECT_EQ(fired, 0);
    }
    WebSocketAppLink link;
    int fired = 0;
    link.set_inbound_listener([&] { ++fired; });
    ASSERT_TRUE(link.arm_inbound_listener());
    ASSERT_TRUE(link.arm_inbound_listener()) << "arming twice is one wake-up";
    AppMessage first{WebSocketFrameKind::Text, Bytes::copy_from("1")};
    ASSERT_EQ(link.try_deliver(first), OfferResult::Taken);
    EXPECT_EQ(fired, 1);
    AppMessage second{WebSocketFrameKind::Text, Bytes::copy_from("2")};
    ASSERT_EQ(link.try_deliver(second), OfferResult::Taken);
    EXPECT_EQ(fired, 1) << "a wake-up per arming, not per message";
    EXPECT_FALSE(link.arm_inbound_listener());
    ASSERT_TRUE(link.app_try_receive());
    ASSERT_TRUE(link.app_try_receive());
    ASSERT_TRUE(link.arm_inbound_listener());
    link.detach_session();
    EXPECT_EQ(fired, 2) << "the session's end wakes the receiver";
}

// The application's sends ask for a wake-up of the session only into an empty queue:
// events behind it are taken with it.
TEST(AppLink, SendAsksForAWakeUpOnlyIntoAnEmptyQueue) {
    WebSocketAppLink link;
    std::vector<bool> wakes;
    for (int i = 0; i < 3; ++i) {
        AppOutbound e = AppSend{WebSocketFrameKind::Text, {}};
        SendOffer offer = link.app_offer(e);
        ASSERT_EQ(offer.result, OfferResult::Taken);
        wakes.push_back(offer.wake);
    }
    EXPECT_EQ(wakes, (std::vector<bool>{true, false, false}));
    std::optional<AppOutbound> taken;
    while (link.try_take_outbound(taken) == OutboundPoll::Event) {
    }
    AppOutbound e = AppSend{WebSocketFrameKind::Text, {}};
    EXPECT_TRUE(link.app_offer(e).wake) << "the queue was emptied: the session may wait again";
}

// The bridge may wait for a message and for room to send at the same time (one task
// receiving, another sending): each has its own wake-up.
asio::awaitable<void> wait_for_room(std::shared_ptr<WebSocketAppLink> link,
                                    std::shared_ptr<std::promise<OfferResult>> done) {
    AppOutbound event = AppSend{WebSocketFrameKind::Text, PayloadBytes(Bytes::copy_from("late"))};
    OfferResult result = link->app_try_send(event);
    while (result == OfferResult::Full) {
        co_await link->async_wait_outbound_room(asio::use_awaitable);
        result = link->app_try_send(event);
    }
    done->set_value(result);
}

asio::awaitable<void> wait_for_message(std::shared_ptr<WebSocketAppLink> link,
                                       std::shared_ptr<std::promise<std::string>> done) {
    std::optional<AppInbound> event;
    while (!(event = link->app_try_receive())) {
        co_await link->async_wait_inbound(asio::use_awaitable);
    }
    auto* message = std::get_if<AppMessage>(&*event);
    done->set_value(message ? std::string(message->payload.view()) : "disconnect");
}

TEST(AppLink, ReceiveAndSendWaitTogether) {
    IoThread io;
    auto link = std::make_shared<WebSocketAppLink>();
    for (std::size_t i = 0; i < kAppQueueCapacity; ++i) {
        AppOutbound e = AppSend{WebSocketFrameKind::Text, {}};
        ASSERT_EQ(link->app_try_send(e), OfferResult::Taken);
    }
    auto sent = std::make_shared<std::promise<OfferResult>>();
    auto received = std::make_shared<std::promise<std::string>>();
    auto sent_result = sent->get_future();
    auto received_result = received->get_future();
    asio::co_spawn(io.ctx, wait_for_room(link, sent), asio::detached);
    asio::co_spawn(io.ctx, wait_for_message(link, received), asio::detached);
    EXPECT_EQ(sent_result.wait_for(50ms), std::future_status::timeout) << "no room yet";
    std::optional<AppOutbound> taken;
    ASSERT_EQ(link->try_take_outbound(taken), OutboundPoll::Event);
    ASSERT_EQ(sent_result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sent_result.get(), OfferResult::Taken);
    AppMessage message{WebSocketFrameKind::Text, Bytes::copy_from("hello")};
    ASSERT_EQ(link->try_deliver(message), OfferResult::Taken);
    ASSERT_EQ(received_result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(received_result.get(), "hello");
}

}  // namespace
}  // namespace velmor::websocket
