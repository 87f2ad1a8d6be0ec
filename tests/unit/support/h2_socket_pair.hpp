#pragma once
// An HTTP/2 connection task over a real socket pair: the server side runs on an io_context
// thread of its own, the client is the test thread with a blocking socket and frames built
// by hand.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "frame/frame_test_util.hpp"
#include "h2/connection_loop.hpp"
#include "runtime/io_thread.hpp"
#include "support/socket_frames.hpp"
#include "support/tcp_pair.hpp"

namespace velmor::h2::test {

// How the client reaches the server: a Unix socket pair, or TCP over loopback, where a
// client that closes behind bytes its kernel could not send yet sends a FIN that waits
// behind them (the server's receive buffer is made small, so that it fills soon). Over
// TcpSmallOutput the client's receive buffer (8 KiB) and the server's send buffer are
// small instead: what the client does not read fills them soon, and what it reads makes
// room in a few KiB, as a client of a slow reader's kind does.
enum class Link : std::uint8_t { Unix, Tcp, TcpSmallOutput };

class H2SocketPair {
  public:
    explicit H2SocketPair(Link link = Link::Unix) {
        if (link == Link::Tcp) {
            connect_tcp(16'384, 16'384, 0, 0);
        } else if (link == Link::TcpSmallOutput) {
            connect_tcp(0, 0, 8'192, 16'384);
        } else {
            int fds[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            client_ = fds[0];
            unix_server_ = std::make_unique<asio::local::stream_protocol::socket>(
                io.ctx, asio::local::stream_protocol(), fds[1]);
        }
        frames_ = SocketFrames(client_);
    }
    // Closes the client's end, so the connection ends, and waits for it (a connection task
    // that never ends fails the test).
    ~H2SocketPair() {
        close_client();
        if (done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            io.run_here([&] {
                unix_server_.reset();
                tcp_server_.reset();
            });
        } else {
            ADD_FAILURE() << "connection task never ended";
        }
    }
    H2SocketPair(const H2SocketPair&) = delete;
    H2SocketPair& operator=(const H2SocketPair&) = delete;

    // Runs the connection with `handler`, which must outlive this object, and sends the
    // client preface with an empty SETTINGS frame; or, given `initial`, hands the connection
    // those bytes as already read (as the protocol's detection leaves them: the preface
    // first) and sends nothing.
    void start(ConnectionOptions options, StreamHandler& handler, const std::string& initial = {}) {
        BytesMut buffered(initial.size());
        buffered.append(initial);
        auto done = [this](std::exception_ptr e, VoidResult r) {
            if (e) {
                result_.set_value("exception");
            } else {
                result_.set_value(r ? "ok" : r.error().to_string());
            }
        };
        if (tcp_server_) {
            asio::co_spawn(io.ctx,
                           run_h2_connection(*tcp_server_, std::move(buffered), std::move(options),
                                             handler, ingress),
                           done);
        } else {
            asio::co_spawn(io.ctx,
                           run_h2_connection(*unix_server_, std::move(buffered), std::move(options),
                                             handler, ingress),
                           done);
        }
        if (initial.empty()) {
            send(std::string(kClientPreface) +
                 frame::test::wire(frame::FrameType::SETTINGS, 0, 0, ""));
        }
    }

    // Sends all of `bytes`; a server that takes none of them for 10 s fails the test (rather
    // than hang it).
    void send(const std::string& bytes) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t off = 0; off < bytes.size();) {
            const ssize_t n = ::send(client_, bytes.data() + off, bytes.size() - off,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
                std::chrono::steady_clock::now() < give_up) {
                pollfd p{client_, POLLOUT, 0};
                (void)::poll(&p, 1, 100);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ADD_FAILURE() << "the server took nothing for 10 s; " << bytes.size() - off
                              << " bytes unsent";
            }
            return;
        }
    }

    // Ends the client's side (a FIN), as a client that leaves without reading.
    void shut_client() { ::shutdown(client_, SHUT_WR); }

    // Sends as much of `bytes` as the sockets take until they take nothing for
    // `patience`; returns how much that was.
    std::size_t send_until_stuck(const std::string& bytes, std::chrono::milliseconds patience =
                                                               std::chrono::milliseconds(300)) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(client_, bytes.data() + off, bytes.size() - off,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{client_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) {
                break;
            }
        }
        return off;
    }

    // Bytes the client's kernel holds that it has not sent yet (TCP only).
    int unsent() const {
        int n = 0;
        ::ioctl(client_, SIOCOUTQNSD, &n);
        return n;
    }

    // Closes the client's socket (once): with nothing unread, a close; else a reset.
    void close_client() {
        if (client_ >= 0) {
            ::close(client_);
            client_ = -1;
        }
    }

    // Takes at most `at_most` of the bytes the server wrote without waiting, as a client that
    // reads slowly; they are parsed as frames later (next_frame). Returns how many.
    std::size_t pull(std::size_t at_most) { return frames_.pull(at_most); }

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
    void connect_tcp(int server_receive, int client_send, int client_receive, int server_send) {
        const velmor::test::TcpDescriptors pair = velmor::test::connect_tcp_pair(
            server_receive, client_send, client_receive, server_send);
        client_ = pair.connected;
        tcp_server_ =
            std::make_unique<asio::ip::tcp::socket>(io.ctx, asio::ip::tcp::v4(), pair.accepted);
    }

    int client_ = -1;
    std::unique_ptr<asio::local::stream_protocol::socket> unix_server_;
    std::unique_ptr<asio::ip::tcp::socket> tcp_server_;
    std::promise<std::string> result_;
    std::shared_future<std::string> done_ = result_.get_future().share();
    SocketFrames frames_{-1};
};

}  // namespace velmor::h2::test
