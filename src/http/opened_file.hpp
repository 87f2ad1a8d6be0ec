#pragma once
// The file behind an `http.response.pathsend` event, and the blocking part of opening it.
// The asynchronous wrapper runs `open_pathsend_file_blocking` on the runtime's blocking
// pool so that a network thread never waits for the file system.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace velmor::http {

// From this size on the kernel is told that the whole file will be read sequentially.
// Not from an RFC: it is the size of one streaming read of a pathsend body, below which
// read-ahead cannot help.
inline constexpr std::uint64_t kPathsendSequentialAdviceBytes = 131072;

// An open, read-only file descriptor, closed when the last handle to it goes away.
// Handles are move-only; `share()` makes another handle to the same descriptor for a
// second owner (a sendfile and a streaming reader of one response, for example). A
// default-made or moved-from handle holds no descriptor.
class OpenedFile {
  public:
    OpenedFile() = default;
    // Takes ownership of `fd` (which must be open).
    explicit OpenedFile(int fd);
    OpenedFile(OpenedFile&&) noexcept = default;
    OpenedFile& operator=(OpenedFile&&) noexcept = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() = default;

    bool is_open() const { return descriptor_ != nullptr; }
    // The descriptor, or -1 when the handle holds none. Valid while this handle lives.
    int fd() const { return descriptor_ ? descriptor_->fd : -1; }
    // Another handle to the same descriptor.
    OpenedFile share() const;
    // Drops this handle; the descriptor is closed if it was the last one.
    void close() { descriptor_.reset(); }

  private:
    struct Descriptor {
        int fd;
        explicit Descriptor(int f) : fd(f) {}
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
    };
    std::shared_ptr<const Descriptor> descriptor_;
};

// The blocking steps of opening a pathsend file, in order:
// 1. `path` must be non-empty and begin with '/'; otherwise PathsendError RelativePath and
//    the file system is not touched.
// 2. A path holding a NUL byte cannot name a file: PathsendError Open with EINVAL (it is
//    never shortened at the NUL, which would open a different file).
// 3. open(2) read-only with O_CLOEXEC | O_NOCTTY | O_NONBLOCK (so that opening a FIFO or a
//    device never waits); failure: PathsendError Open with the path and errno.
// 4. The file's type (and size) from statx on the descriptor (AT_EMPTY_PATH), or fstat
//    where statx is unavailable; failure: Open with that errno. Only a regular file is
//    served: a directory is refused with EISDIR, any other type (FIFO, socket, device)
//    with EINVAL.
// 5. The length is `declared_length` when given (the file's size is not consulted and
//    not compared with it), otherwise the file's size.
// 6. From kPathsendSequentialAdviceBytes on, POSIX_FADV_SEQUENTIAL over the whole file;
//    its result is ignored.
// Every failure after the open closes the descriptor. On success the descriptor is at
// offset 0.
std::expected<std::pair<OpenedFile, std::uint64_t>, VelmorError> open_pathsend_file_blocking(
    std::string path, std::optional<std::uint64_t> declared_length);

}  // namespace velmor::http
