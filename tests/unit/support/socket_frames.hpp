#pragma once
// The frames a blocking test client reads from its socket, one at a time.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "frame/frame_reader.hpp"

namespace velmor::h2::test {

class SocketFrames {
  public:
    explicit SocketFrames(int fd) : fd_(fd) {}

    // The next frame into `out` (nothing returned), or why there is none: "closed" when the
    // socket ended (or failed), "timeout" once `give_up` passed without a complete frame.
    std::optional<std::string> next(frame::Frame& out,
                                    std::chrono::steady_clock::time_point give_up) {
        for (;;) {
            frame::FrameRead r = reader_.decode(buf_, frame::kMaxFrameSizeLimit);
            if (r.status == frame::FrameRead::Status::Complete) {
                out = std::move(r.frame);
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                return "timeout";
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            buf_.reserve(65'536);
            auto room = buf_.spare();
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n <= 0) {
                return "closed";
            }
            buf_.commit(static_cast<std::size_t>(n));
        }
    }

    // Reads at most `at_most` bytes that have arrived, without waiting, into the buffer the
    // frames are taken from; returns how many (0 when none have arrived or the socket ended).
    std::size_t pull(std::size_t at_most) {
        buf_.reserve(at_most);
        auto room = buf_.spare().first(std::min(buf_.spare().size(), at_most));
        const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
        if (n <= 0) {
            return 0;
        }
        buf_.commit(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }

  private:
    int fd_;
    frame::FrameReader reader_;
    BytesMut buf_;
};

}  // namespace velmor::h2::test
