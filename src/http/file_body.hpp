#pragma once
// Sending pathsend files: opening on the blocking pool, reading piece by piece for bodies
// framed in chunks or frames, and sendfile(2) for complete responses over TCP.
//
// A file that turns out shorter than the length the response promised is a pathsend error
// (file_ended_early): the connection must end rather than carry a short body that
// desynchronises the framing, and the response is logged as the application's.

#include <sys/sendfile.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/opened_file.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/runtime.hpp"

namespace velmor::http {

inline constexpr std::size_t kPathStreamerBuffer = 131072;

// The failure of a pathsend file that ended before the length its response promised (it
// was truncated while it was sent). The response driver, which knows the path, names it
// (see open_pathsend_and_apply).
inline VelmorError file_ended_early() {
    return PathsendError{false, {}, IoError::custom("the file ended before the promised length")};
}

namespace detail {

// The bodies of the blocking-pool tasks. They are free functions whose owning arguments are
// passed from named objects: g++ 12 corrupts a coroutine parameter initialised from a lambda
// or aggregate prvalue (it is destroyed twice), and a coroutine lambda with captures dangles,
// so a closure must never carry the work into a coroutine here.
inline asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>> open_on_pool(
    std::string path, std::optional<std::uint64_t> declared) {
    co_return open_pathsend_file_blocking(std::move(path), declared);
}

// Reads up to `want` bytes at `offset`; the count, or -errno.
inline asio::awaitable<ssize_t> read_on_pool(std::shared_ptr<OpenedFile> file,
                                             std::shared_ptr<std::vector<std::uint8_t>> buffer,
                                             std::size_t want, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(file->fd(), buffer->data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        co_return n < 0 ? -errno : n;
    }
}

}  // namespace detail

// Opens a pathsend file on the blocking pool (see open_pathsend_file_blocking); the relative
// path refusal needs no file system and is answered at once.
struct PathsendFileOpener {
    asio::awaitable<Result<std::pair<OpenedFile, std::uint64_t>>> operator()(
        std::string path, std::optional<std::uint64_t> declared) const {
        if (path.empty() || path.front() != '/') {
            co_return fail(PathsendError{true});
        }
        auto pool = runtime::get().blocking_pool().get_executor();
        auto [error, result] = co_await asio::co_spawn(
            pool, detail::open_on_pool(std::move(path), declared), runtime::kAsTuple);
        if (error) {
            co_return fail(JoinError{0});
        }
        co_return std::move(result);
    }
};

// Reads an opened file into one reused 128 KiB buffer, piece by piece.
class PathStreamer {
  public:
    PathStreamer(OpenedFile file, std::uint64_t length)
        : file_(std::make_shared<OpenedFile>(std::move(file))), remaining_(length) {}

    // The next piece (empty once `length` bytes have been read), or an I/O error; a file
    // that ends early is an error.
    asio::awaitable<Result<std::span<const std::uint8_t>>> next() {
        if (remaining_ == 0) {
            co_return std::span<const std::uint8_t>{};
        }
        if (!buffer_) {
            buffer_ = std::make_shared<std::vector<std::uint8_t>>(kPathStreamerBuffer);
        }
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPathStreamerBuffer));
        std::uint64_t offset = total_;
        auto pool = runtime::get().blocking_pool().get_executor();
        auto [error, read] = co_await asio::co_spawn(
            pool, detail::read_on_pool(file_, buffer_, want, offset), runtime::kAsTuple);
        if (error) {
            co_return fail(JoinError{0});
        }
        if (read < 0) {
            co_return fail(IoError::from_errno(static_cast<int>(-read)));
        }
        if (read == 0) {
            co_return fail(file_ended_early());
        }
        auto n = static_cast<std::size_t>(read);
        total_ += n;
        remaining_ -= n;
        co_return std::span<const std::uint8_t>(buffer_->data(), n);
    }

    std::uint64_t remaining() const { return remaining_; }

  private:
    std::shared_ptr<OpenedFile> file_;
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::uint64_t remaining_;
    std::uint64_t total_ = 0;
};

// What a file body is streamed into: called with each piece read (never empty; the view
// lives until the returned operation completes).
template <class Sink>
concept FilePieceSink = requires(Sink& sink, std::span<const std::uint8_t> piece) {
    { sink(piece) } -> std::same_as<asio::awaitable<VoidResult>>;
};

// Streams the first `length` bytes of `file` into `sink`, piece by piece, for every body
// that cannot leave through sendfile (chunked or framed bodies, Unix-domain sockets). The
// first failure, of the read (a file shorter than `length` included) or of the sink, ends
// it and is returned. The sink is borrowed: it must outlive the returned operation.
template <FilePieceSink Sink>
asio::awaitable<VoidResult> stream_file(OpenedFile file, std::uint64_t length, Sink& sink) {
    PathStreamer streamer(std::move(file), length);
    for (;;) {
        auto piece = co_await streamer.next();
        if (!piece) {
            co_return fail(std::move(piece.error()));
        }
        if (piece->empty()) {
            co_return VoidResult{};
        }
        VoidResult written = co_await sink(*piece);
        if (!written) {
            co_return written;
        }
    }
}

// Sends [offset, offset + count) of the file on a TCP socket with sendfile(2), waiting for
// write readiness whenever the socket buffer is full.
template <class Socket>
asio::awaitable<VoidResult> sendfile_all_tcp(Socket& socket, const OpenedFile& file,
                                             std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t end = offset + count;
    off_t position = static_cast<off_t>(offset);
    while (static_cast<std::uint64_t>(position) < end) {
        std::size_t chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>(end - static_cast<std::uint64_t>(position), 1u << 30));
        ssize_t n = ::sendfile(socket.native_handle(), file.fd(), &position, chunk);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            // The file has no bytes left where it should have.
            co_return fail(file_ended_early());
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            co_return fail(IoError::from_errno(errno));
        }
        auto [ec] = co_await socket.async_wait(Socket::wait_write, runtime::kAsTuple);
        if (ec) {
            co_return fail(IoError::from_errno(ec.value()));
        }
    }
    co_return VoidResult{};
}

}  // namespace velmor::http
