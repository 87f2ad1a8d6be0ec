// A paused reader's look at its peer: the peer's close and a reset show even while unread
// bytes are queued, and looking reads nothing.

#include "net/peer_departure.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

namespace velmor::net {
namespace {

TEST(PeerDeparture, ACloseBehindQueuedBytesShowsAndTheBytesStay) {
    asio::io_context io;
    asio::local::stream_protocol::socket ours(io);
    asio::local::stream_protocol::socket peer(io);
    asio::local::connect_pair(ours, peer);
    asio::write(peer, asio::buffer("queued", 6));
    EXPECT_FALSE(peer_departed(ours));
    peer.shutdown(asio::socket_base::shutdown_send);
    EXPECT_TRUE(peer_departed(ours));
    std::array<char, 16> got{};
    EXPECT_EQ(ours.read_some(asio::buffer(got)), 6u);
}

TEST(PeerDeparture, AResetShowsOverTcp) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket ours = acceptor.accept();
    asio::write(peer, asio::buffer("queued", 6));
    EXPECT_FALSE(peer_departed(ours));
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();  // with a zero linger: RST
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {  // loopback delivers at once; allow a moment
        gone = peer_departed(ours);
    }
    EXPECT_TRUE(gone);
    ours.close();
    EXPECT_TRUE(peer_departed(ours));  // a closed descriptor counts as gone
}

}  // namespace
}  // namespace velmor::net
