#pragma once
// A connected pair of TCP sockets over loopback, as plain descriptors. Unlike a Unix socket
// pair, TCP keeps what a closed socket had not sent yet: a peer that closes while its
// kernel still holds bytes the other side has not taken sends its FIN only behind them,
// and a closed socket answers any data that still arrives with a reset.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::test {

// Connected descriptors: `accepted` (the server's end) and `connected` (the client's).
struct TcpDescriptors {
    int accepted = -1;
    int connected = -1;
};

// Buffer sizes of 0 are left to the system; small ones make a side that does not read
// fill soon. Receive buffers are set before the handshake, which announces them.
inline TcpDescriptors connect_tcp_pair(int accepted_receive_buffer = 0,
                                       int connected_send_buffer = 0,
                                       int connected_receive_buffer = 0,
                                       int accepted_send_buffer = 0) {
    TcpDescriptors out;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    if (accepted_receive_buffer > 0) {
        EXPECT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &accepted_receive_buffer,
                               sizeof accepted_receive_buffer),
                  0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    out.connected = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connected_send_buffer > 0) {
        EXPECT_EQ(::setsockopt(out.connected, SOL_SOCKET, SO_SNDBUF, &connected_send_buffer,
                               sizeof connected_send_buffer),
                  0);
    }
    if (connected_receive_buffer > 0) {
        EXPECT_EQ(::setsockopt(out.connected, SOL_SOCKET, SO_RCVBUF, &connected_receive_buffer,
                               sizeof connected_receive_buffer),
                  0);
    }
    EXPECT_EQ(::connect(out.connected, reinterpret_cast<sockaddr*>(&address), length), 0);
    out.accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(out.accepted, 0);
    if (accepted_send_buffer > 0) {
        EXPECT_EQ(::setsockopt(out.accepted, SOL_SOCKET, SO_SNDBUF, &accepted_send_buffer,
                               sizeof accepted_send_buffer),
                  0);
    }
    ::close(listener);
    return out;
}

}  // namespace velmor::test
