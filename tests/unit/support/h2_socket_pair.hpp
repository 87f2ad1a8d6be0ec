#pragma once
// An HTTP/2 connection task over a real socket pair: the server side runs on an io_context
// thread of its own, the client is the test thread with a blocking socket and frames built
// by hand.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "frame/frame_test_util.hpp"
#include "h2/connection_loop.hpp"
#include "runtime/io_thread.hpp"
#include "support/socket_frames.hpp"

namespace velmor::h2::test {

class H2SocketPair {
  public:
    H2SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        frames_ = SocketFrames(client_);
        server_ = std::make_unique<asio::local::stream_protocol::socket>(
            io.ctx, asio::local::stream_protocol(), fds[1]);
    }
    // Closes the client's end, so the connection ends, and waits for it (a connection task
    // that never ends fails the test).
    ~H2SocketPair() {
        ::close(client_);
        if (done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            io.run_here([&] { server_.reset(); });
        } else {
            ADD_FAILURE() << "connection task never ended";
        }
    }
    H2SocketPair(const H2SocketPair&) = delete;
    H2SocketPair& operator=(const H2SocketPair&) = delete;

    // Runs the connection with `handler`, which must outlive this object, and sends the
    // client preface with an empty SETTINGS frame.
    void start(ConnectionOptions options, StreamHandler& handler) {
        asio::co_spawn(
            io.ctx, run_h2_connection(*server_, BytesMut{}, std::move(options), handler, ingress),
            [this](std::exception_ptr e, VoidResult r) {
                if (e) {
                    result_.set_value("exception");
                } else {
                    result_.set_value(r ? "ok" : r.error().to_string());
                }
            });
        send(std::string(kClientPreface) + frame::test::wire(frame::FrameType::SETTINGS, 0, 0, ""));
    }

    void send(const std::string& bytes) {
        for (std::size_t off = 0; off < bytes.size();) {
            const ssize_t n = ::send(client_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += static_cast<std::size_t>(n);
        }
    }

    // The client sends nothing more: the connection reads the end of its input.
    void end_client_output() { ::shutdown(client_, SHUT_WR); }

    // The next frame the server wrote, or why there is none (see SocketFrames::next).
    std::optional<std::string> next_frame(frame::Frame& out,
                                          std::chrono::steady_clock::time_point give_up) {
        return frames_.next(out, give_up);
    }

    // The connection task's result ("ok" or the error's text), waiting at most 5 s.
    std::string result() {
        if (done_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            return "still running";
        }
        return done_.get();
    }

    runtime::test::IoThread io;  // first in, last out: everything below runs on it
    std::shared_ptr<WriterIngress> ingress = std::make_shared<WriterIngress>();

  private:
    int client_ = -1;
    std::unique_ptr<asio::local::stream_protocol::socket> server_;
    std::promise<std::string> result_;
    std::shared_future<std::string> done_ = result_.get_future().share();
    SocketFrames frames_{-1};
};

}  // namespace velmor::h2::test
