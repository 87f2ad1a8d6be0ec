#pragma once
// The one writer of an HTTP/1.1 connection: a 16 KiB buffer in front of the socket,
// flushed only at fixed points (a complete response, a refusal, the end of a streamed body,
// an interim answer, or when the response driver is about to wait). A write at least as
// large as the buffer goes straight to the socket after what is buffered.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/write.hpp>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "server/socket_io.hpp"

namespace velmor::h1 {

inline constexpr std::size_t kWriterBufferSize = 16384;

template <class Socket>
class BufferedWriter {
public:
    explicit BufferedWriter(Socket& socket) : socket_(socket) { buffer_.reserve(kWriterBufferSize); }

    Socket& socket() { return socket_; }
    bool has_pending() const { return !buffer_.empty(); }

    asio::awaitable<VoidResult> write(std::span<const std::uint8_t> bytes) {
        if (buffer_.size() + bytes.size() <= kWriterBufferSize) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            co_return VoidResult{};
        }
        if (bytes.size() >= kWriterBufferSize) {
            // Both in one gather write: what is buffered, then the large piece.
            std::array<asio::const_buffer, 2> pieces = {
                asio::buffer(buffer_.data(), buffer_.size()), asio::buffer(bytes.data(), bytes.size())};
            auto [ec, n] = co_await asio::async_write(socket_, pieces, server::as_tuple_awaitable);
            buffer_.clear();
            if (ec) {
                co_return fail(IoError::from_errno(ec.value()));
            }
            co_return VoidResult{};
        }
        VoidResult flushed = co_await flush();
        if (!flushed) {
            co_return flushed;
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        co_return VoidResult{};
    }
    asio::awaitable<VoidResult> write(std::string_view text) {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    asio::awaitable<VoidResult> flush() {
        if (buffer_.empty()) {
            co_return VoidResult{};
        }
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buffer_.data(), buffer_.size()),
                                                  server::as_tuple_awaitable);
        buffer_.clear();
        if (ec) {
            co_return fail(IoError::from_errno(ec.value()));
        }
        co_return VoidResult{};
    }

    // Drops what is buffered (the error path: a broken response is not completed).
    void discard() { buffer_.clear(); }

private:
    Socket& socket_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace velmor::h1
