// The connection reader's deadlines and watch: one timer and one watch wait serve every read
// of a connection, so a read must time out by its own deadline (not an earlier read's), a
// change of the watch must end the read under way, and no byte may be lost either way.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <functional>
#include <string>

#include "net/select.hpp"
#include "runtime/watch.hpp"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using Socket = UnixSocket;
using Receiver = runtime::WatchReceiver<int>;
using Reader = WatchedReader<Socket, Receiver>;

struct Pair {
    asio::io_context io;
    Socket ours{io};
    Socket peer{io};
    bool finished = false;
    Pair() {
        asio::local::connect_pair(ours, peer);
        ours.non_blocking(true);
    }
    // Runs `body` to its end; a body that hangs (a deadline never enforced, a wait the
    // reader never ended) fails instead of blocking the suite.
    void run(std::function<asio::awaitable<void>()> body) {
        asio::co_spawn(io, std::move(body), [this](std::exception_ptr e) {
            finished = true;
            if (e) {
                std::rethrow_exception(e);
            }
        });
        io.run_for(20s);
        EXPECT_TRUE(finished) << "the reads did not end";
    }
    void send(const std::string& text) { asio::write(peer, asio::buffer(text)); }
    // Sends `text` after `delay`, from the same io_context.
    void send_later(std::chrono::milliseconds delay, std::string text) {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        timer->async_wait([this, timer, text](std::error_code) { send(text); });
    }
};

std::string contents(const BytesMut& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

TEST(WatchedReader, ReadsWhatArrivesThenTheEnd) {
    Pair p;
    p.run([&]() -> asio::awaitable<void> {
        Reader reader(p.ours, nullptr);
        BytesMut buffer;
        p.send("GET / HTTP/1.1\r\n");
        auto got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        EXPECT_EQ(contents(buffer), "GET / HTTP/1.1\r\n");
        p.send("abcdef");
        got = co_await reader.read(buffer, 3, 10s, true);  // the cap holds
        EXPECT_EQ(got.value(), InputRead::Data);
        EXPECT_EQ(contents(buffer), "GET / HTTP/1.1\r\nabc");
        p.peer.shutdown(Socket::shutdown_send);
        got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::Eof);
    });
}

// A read with a shorter timeout than the one the timer waits for times out by its own.
TEST(WatchedReader, ShorterTimeoutThanTheTimersIsKept) {
    Pair p;
    p.run([&]() -> asio::awaitable<void> {
        Reader reader(p.ours, nullptr);
        BytesMut buffer;
        p.send("x");
        auto got = co_await reader.read(buffer, std::nullopt, 1h, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        got = co_await reader.read(buffer, std::nullopt, 20ms, true);
        EXPECT_EQ(got.value(), InputRead::TimedOut);
        // The bytes that come after the timeout are still read.
        p.send("y");
        got = co_await reader.read(buffer, std::nullopt, 1h, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        EXPECT_EQ(contents(buffer), "xy");
    });
}

// The timer started for an earlier, shorter deadline fires while a later read waits: that
// read goes on until its own deadline.
TEST(WatchedReader, EarlierReadsDeadlineDoesNotEndALaterRead) {
    Pair p;
    p.run([&]() -> asio::awaitable<void> {
        Reader reader(p.ours, nullptr);
        BytesMut buffer;
        p.send("x");
        auto got = co_await reader.read(buffer, std::nullopt, 30ms, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        p.send_later(150ms, "y");
        got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        // A read without a timeout is not ended by the timer either.
        p.send_later(80ms, "z");
        got = co_await reader.read(buffer, std::nullopt, std::nullopt, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        EXPECT_EQ(contents(buffer), "xyz");
    });
}

TEST(WatchedReader, WatchChangeEndsTheReadAndItsSendersEndIsReported) {
    Pair p;
    auto [tx, rx] = runtime::make_watch(0);
    std::optional<runtime::WatchSender<int>> sender(std::move(tx));
    p.run([&]() -> asio::awaitable<void> {
        Reader reader(p.ours, &rx);
        BytesMut buffer;
        asio::steady_timer timer(p.io, 30ms);
        timer.async_wait([&](std::error_code) { sender->publish(1); });
        auto got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::ShutdownChanged);
        // A change while no read waits ends nothing; bytes are read as they come.
        sender->publish(2);
        p.send("abc");
        got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::Data);
        EXPECT_EQ(contents(buffer), "abc");
        // A read that ignores the watch is not ended by a change.
        timer.expires_after(10ms);
        timer.async_wait([&](std::error_code) { sender->publish(3); });
        p.send_later(80ms, "d");
        got = co_await reader.read(buffer, std::nullopt, 10s, false);
        EXPECT_EQ(got.value(), InputRead::Data);
        // The sender goes: the read waiting on the watch learns it, and so does every later
        // read that watches; one that does not watch still reads.
        timer.expires_after(10ms);
        timer.async_wait([&](std::error_code) { sender.reset(); });
        got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::SenderGone);
        got = co_await reader.read(buffer, std::nullopt, 10s, true);
        EXPECT_EQ(got.value(), InputRead::SenderGone);
        p.send("e");
        got = co_await reader.read(buffer, std::nullopt, 10s, false);
        EXPECT_EQ(got.value(), InputRead::Data);
        EXPECT_EQ(contents(buffer), "abcde");
    });
    // The original receiver was never waited on by the reader (it waits on its own copy).
    EXPECT_EQ(rx.current(), 3);
}

}  // namespace
}  // namespace velmor::net
