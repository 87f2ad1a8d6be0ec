// The connection writer's count of body bytes: only bytes the socket accepted count, so the
// access log of a failed response reports what the client could have received.

#include "h1/buffered_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace velmor::h1 {
namespace {

using Socket = net::UnixSocket;

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What one response puts in the writer, in order: (bytes, whether they are body bytes).
using Piece = std::pair<std::string, Counted>;

std::vector<Piece> chunked_response(std::size_t chunks, std::size_t chunk_size) {
    std::vector<Piece> pieces = {
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", Counted::NotBody}};
    for (std::size_t i = 0; i < chunks; ++i) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_size);
        pieces.push_back({size_line, Counted::NotBody});
        pieces.push_back({std::string(chunk_size, static_cast<char>('a' + i % 26)), Counted::Body});
        pieces.push_back({"\r\n", Counted::NotBody});
    }
    return pieces;
}

// Body bytes among the first n bytes of the pieces laid end to end.
std::uint64_t body_in_prefix(const std::vector<Piece>& pieces, std::size_t n) {
    std::uint64_t body = 0;
    for (const auto& [bytes, counted] : pieces) {
        std::size_t take = std::min(n, bytes.size());
        if (counted == Counted::Body) {
            body += take;
        }
        n -= take;
    }
    return body;
}

std::size_t drain_peer(Socket& peer) {
    std::size_t total = 0;
    std::array<char, 65536> scratch;
    for (;;) {
        std::error_code ec;
        std::size_t n = peer.read_some(asio::buffer(scratch), ec);
        if (ec || n == 0) {
            return total;
        }
        total += n;
    }
}

struct Pair {
    asio::io_context io;
    Socket ours{io};
    Socket peer{io};
    Pair() {
        asio::local::connect_pair(ours, peer);
        ours.non_blocking(true);
        peer.non_blocking(true);
    }
    // Runs `body` as a coroutine to its end.
    void run(std::function<asio::awaitable<void>()> body) {
        asio::co_spawn(io, std::move(body), asio::detached);
        io.run();
        io.restart();
    }
};

TEST(BufferedWriter, CountsBodyBytesOnlyOnceTheyAreWritten) {
    // Buffered pieces, pieces larger than the buffer (written around it), and a mix.
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {
        {3, 500}, {1, 20000}, {4, 9000}};
    for (auto [chunks, size] : shapes) {
        Pair p;
        BufferedWriter<Socket> writer(p.ours);
        auto pieces = chunked_response(chunks, size);
        std::uint64_t before_flush = 0;
        std::uint64_t body_total = 0;
        p.run([&]() -> asio::awaitable<void> {
            for (const auto& [bytes, counted] : pieces) {
                EXPECT_TRUE(co_await writer.write(span_of(bytes), counted));
                body_total += counted == Counted::Body ? bytes.size() : 0;
                drain_peer(p.peer);  // keep room in the socket for the large writes
            }
            before_flush = writer.body_bytes_written();
            EXPECT_TRUE(co_await writer.flush());
        });
        EXPECT_LE(before_flush, body_total);
        EXPECT_EQ(writer.body_bytes_written(), body_total) << chunks << " x " << size;
    }
}

TEST(BufferedWriter, FailurePathWritesWhatFitsAndCountsOnlyThat) {
    Pair p;
    // Small socket buffers, so what is buffered cannot all go out without waiting.
    int small = 4096;
    ASSERT_EQ(::setsockopt(p.ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(p.peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    BufferedWriter<Socket> writer(p.ours);
    auto pieces = chunked_response(30, 500);  // under the buffer's size: all of it waits there
    std::size_t total = 0;
    p.run([&]() -> asio::awaitable<void> {
        for (const auto& [bytes, counted] : pieces) {
            EXPECT_TRUE(co_await writer.write(span_of(bytes), counted));
            total += bytes.size();
        }
    });
    ASSERT_LT(total, kWriterBufferSize);
    EXPECT_EQ(writer.body_bytes_written(), 0u);
    writer.flush_without_waiting();
    EXPECT_FALSE(writer.has_pending());
    const std::size_t received = drain_peer(p.peer);
    ASSERT_GT(received, 0u);
    ASSERT_LT(received, total) << "the socket took everything: the case is not exercised";
    EXPECT_EQ(writer.body_bytes_written(), body_in_prefix(pieces, received));

    // Discarded bytes never count.
    p.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await writer.write(span_of(std::string(100, 'z')), Counted::Body));
    });
    const std::uint64_t counted = writer.body_bytes_written();
    writer.discard();
    EXPECT_EQ(writer.body_bytes_written(), counted);
}

std::string joined(const std::vector<Piece>& pieces) {
    std::string all;
    for (const auto& [bytes, counted] : pieces) {
        all += bytes;
    }
    return all;
}

std::string read_available(Socket& peer) {
    std::string got;
    std::array<char, 65536> scratch;
    for (;;) {
        std::error_code ec;
        std::size_t n = peer.read_some(asio::buffer(scratch), ec);
        if (ec || n == 0) {
            return got;
        }
        got.append(scratch.data(), n);
    }
}

TEST(BufferedWriter, WritesWhatTheSocketTakesAtOnceAndLeavesTheRest) {
    // After a write without waiting that the socket took only in part, the rest either goes
    // out through flush() (the client receives every byte once, in order) or is dropped by
    // discard() (only what went out counts as body).
    enum class Then { Flush, Discard };
    for (Then then : {Then::Flush, Then::Discard}) {
        Pair p;
        int small = 4096;
        ASSERT_EQ(::setsockopt(p.ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
                  0);
        ASSERT_EQ(::setsockopt(p.peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small),
                  0);
        BufferedWriter<Socket> writer(p.ours);
        auto pieces = chunked_response(30, 500);
        const std::string expected = joined(pieces);
        ASSERT_LT(expected.size(), kWriterBufferSize);
        for (const auto& [bytes, counted] : pieces) {
            ASSERT_TRUE(writer.buffer_if_room(span_of(bytes), counted));
        }
        ASSERT_FALSE(writer.try_flush().has_value())
            << "the socket took everything: the case is not exercised";
        EXPECT_TRUE(writer.has_pending());
        std::string received = read_available(p.peer);
        ASSERT_GT(received.size(), 0u);
        if (then == Then::Discard) {
            writer.discard();
            EXPECT_FALSE(writer.has_pending());
            EXPECT_EQ(writer.body_bytes_written(), body_in_prefix(pieces, received.size()));
            EXPECT_TRUE(received == expected.substr(0, received.size()))
                << "the bytes that went out are not the response's first bytes";
            continue;
        }
        std::optional<bool> flushed;
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
                flushed = static_cast<bool>(co_await writer.flush());
            },
            asio::detached);
        // The flush waits for room while the peer reads.
        for (int round = 0; round < 1000 && (!flushed || received.size() < expected.size());
             ++round) {
            p.io.run_for(std::chrono::milliseconds(5));
            p.io.restart();
            received += read_available(p.peer);
        }
        ASSERT_TRUE(flushed.has_value());
        EXPECT_TRUE(*flushed);
        EXPECT_TRUE(received == expected) << "received " << received.size() << " bytes of "
                                          << expected.size() << ", not the response in order";
        EXPECT_EQ(writer.body_bytes_written(), body_in_prefix(pieces, expected.size()));
        EXPECT_FALSE(writer.has_pending());
    }
}

}  // namespace
}  // namespace velmor::h1
