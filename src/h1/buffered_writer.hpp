#pragma once
// The one writer of an HTTP/1.1 connection: a 16 KiB buffer in front of the socket,
// flushed only at fixed points (a complete response, a refusal, the end of a streamed body,
// an interim answer, or when the response driver is about to wait). A write at least as
// large as the buffer goes straight to the socket after what is buffered. The buffer is
// made by the first write and given back by release_buffer() when the connection waits
// for its next request, so that an idle connection holds none.

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/socket_io.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/frame_pool.hpp"

namespace velmor::h1 {

inline constexpr std::size_t kWriterBufferSize = 16384;

// Bytes are marked as response body or not (heads, chunk framing) as they are written, so
// that the access log reports the body bytes that reached the socket, not those that were
// merely handed over before the connection failed.
enum class Counted : std::uint8_t { NotBody, Body };

// Its write() and flush() run on every response: their frames are recycled.
template <class Socket>
class BufferedWriter : public runtime::RecycledFrames {
  public:
    explicit BufferedWriter(Socket& socket) : socket_(socket) {}

    Socket& socket() { return socket_; }
    bool has_pending() const { return !buffer_.empty(); }
    // After each socket write, the connection's send backlog learns whether its client
    // keeps up (net::report_pace).
    void report_pace_to(ConnectionBacklog* sends) { pace_ = sends; }
    void report_pace(bool blocked, std::size_t wrote) {
        net::report_pace(socket_, pace_, blocked, wrote);
    }
    // Body bytes the socket accepted since the writer was made.
    std::uint64_t body_bytes_written() const { return body_written_; }

    // Whether `n` more bytes fit beside what is buffered.
    bool has_room(std::size_t n) const { return buffer_.size() + n <= kWriterBufferSize; }

    // Buffers `bytes` when they fit beside what is buffered, writing nothing; false (and
    // nothing done) when they do not, and the caller then awaits write(). Lets a caller
    // whose bytes usually fit skip a coroutine frame.
    bool buffer_if_room(std::span<const std::uint8_t> bytes, Counted counted = Counted::NotBody) {
        if (!has_room(bytes.size())) {
            return false;
        }
        append(bytes, counted);
        return true;
    }

    asio::awaitable<VoidResult> write(std::span<const std::uint8_t> bytes,
                                      Counted counted = Counted::NotBody) {
        if (buffer_if_room(bytes, counted)) {
            co_return VoidResult{};
        }
        if (bytes.size() >= kWriterBufferSize) {
            // Both in one gather write: what is buffered, then the large piece.
            const std::size_t unsent = buffer_.size() - sent_;
            std::array<asio::const_buffer, 2> pieces = {
                asio::buffer(buffer_.data() + sent_, unsent),
                asio::buffer(bytes.data(), bytes.size())};
            auto [ec, n] = co_await write_all(pieces);
            const std::size_t buffered = unsent;
            wrote(sent_ + std::min(n, buffered));
            if (counted == Counted::Body && n > buffered) {
                body_written_ += n - buffered;
            }
            if (ec) {
                co_return fail(IoError::from_errno(ec.value()));
            }
            co_return VoidResult{};
        }
        VoidResult flushed = co_await flush();
        if (!flushed) {
            co_return flushed;
        }
        append(bytes, counted);
        co_return VoidResult{};
    }
    asio::awaitable<VoidResult> write(std::string_view text) {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    asio::awaitable<VoidResult> flush() {
        if (sent_ == buffer_.size()) {
            wrote(sent_);
            co_return VoidResult{};
        }
        std::array<asio::const_buffer, 1> pieces = {
            asio::buffer(buffer_.data() + sent_, buffer_.size() - sent_)};
        auto [ec, n] = co_await write_all(pieces);
        wrote(sent_ + n);
        if (ec) {
            co_return fail(IoError::from_errno(ec.value()));
        }
        co_return VoidResult{};
    }

    // Writes what is buffered as far as the socket takes it without waiting. Returns the
    // result once everything went out (or the socket failed); nothing when the rest has to
    // wait, and the caller then awaits flush() for it. For the end of a response, which
    // the socket nearly always takes at once: the caller skips flush()'s frame and the
    // completion Asio would queue for a write that never waited. Not for a loop of writes:
    // one that never waits never lets the thread's other connections run.
    std::optional<VoidResult> try_flush() {
        const std::size_t before = sent_;
        const std::error_code ec = write_without_waiting();
        report_pace(ec == asio::error::would_block, sent_ - before);
        if (ec == asio::error::would_block) {
            return std::nullopt;
        }
        wrote(sent_);
        if (ec) {
            return VoidResult{fail(IoError::from_errno(ec.value()))};
        }
        return VoidResult{};
    }

    // The error path (a broken response is not completed): what the application had sent
    // still goes out, as far as the socket takes it without waiting, so the client sees
    // how far the response got; the rest is dropped. Never waits: a client that stopped
    // reading must not hold the failing connection open.
    void flush_without_waiting() {
        write_without_waiting();
        wrote(sent_);
    }

    // Drops what is buffered (nothing of it counts as written but what try_flush() sent).
    void discard() { wrote(sent_); }

    // Gives the buffer's memory back when nothing is buffered; the next write makes it
    // again. For a connection about to wait for its client.
    void release_buffer() {
        if (buffer_.empty()) {
            std::vector<std::uint8_t>().swap(buffer_);
        }
    }

  private:
    // Writes all of `pieces`, reporting to the connection's send backlog whether the socket
    // took them at once: when it cares, what the socket takes without waiting goes first,
    // and a socket that takes less tells that its client lags before the rest waits for it.
    // Returns the error, if any, and the bytes written.
    template <std::size_t N>
    asio::awaitable<std::pair<std::error_code, std::size_t>> write_all(
        std::array<asio::const_buffer, N> pieces) {
        std::size_t done = 0;
        if (pace_ != nullptr && pace_->wants_pace()) {
            std::error_code ec;
            done = asio::write(socket_, pieces, ec);
            if (!ec) {
                report_pace(false, done);
                co_return std::pair{ec, done};
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                co_return std::pair{ec, done};
            }
            report_pace(true, done);
            std::size_t skip = done;
            for (asio::const_buffer& piece : pieces) {
                const std::size_t n = std::min(skip, piece.size());
                piece += n;
                skip -= n;
            }
        }
        auto [ec, n] = co_await asio::async_write(socket_, pieces, runtime::kAsTuple);
        report_pace(false, n);
        co_return std::pair{ec, done + n};
    }

    // Moves sent_ on as far as the socket takes the buffer without waiting. Returns
    // would_block when the rest has to wait, the socket's error when it failed, and no
    // error once everything is out.
    std::error_code write_without_waiting() {
        while (sent_ < buffer_.size()) {
            std::error_code ec;
            std::size_t n = socket_.write_some(
                asio::buffer(buffer_.data() + sent_, buffer_.size() - sent_), ec);
            if (ec == asio::error::interrupted) {
                continue;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && n == 0)) {
                return asio::error::would_block;
            }
            if (ec) {
                return ec;
            }
            sent_ += n;
        }
        return {};
    }

    void append(std::span<const std::uint8_t> bytes, Counted counted) {
        if (buffer_.capacity() == 0) {
            buffer_.reserve(kWriterBufferSize);
        }
        if (counted == Counted::Body && !bytes.empty()) {
            body_ranges_.push_back({buffer_.size(), bytes.size()});
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }

    // The first n buffered bytes reached the socket; the buffer is emptied.
    void wrote(std::size_t n) {
        for (const auto& [offset, length] : body_ranges_) {
            if (offset >= n) {
                break;
            }
            body_written_ += std::min(length, n - offset);
        }
        body_ranges_.clear();
        buffer_.clear();
        sent_ = 0;
    }

    struct Range {
        std::size_t offset;
        std::size_t length;
    };

    Socket& socket_;
    ConnectionBacklog* pace_ = nullptr;  // the connection's, which outlives the writer
    std::vector<std::uint8_t> buffer_;
    std::vector<Range> body_ranges_;  // body bytes in buffer_, in order
    // The first sent_ bytes of buffer_ are on the socket: try_flush() wrote them and the
    // rest waits for flush().
    std::size_t sent_ = 0;
    std::uint64_t body_written_ = 0;
};

}  // namespace velmor::h1
