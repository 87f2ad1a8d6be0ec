#include "proxy/connection_info.hpp"

#include <gtest/gtest.h>

namespace velmor::proxy {
namespace {

SocketAddr sock(const char* ip, std::uint16_t port) {
    return {parse_ip(ip).value(), port};
}

TEST(ConnectionInfo, FromPeer) {
    auto tcp =
        ConnectionInfo::from_peer(sock("10.0.0.5", 5555), ServerAddr::tcp("10.0.0.1", 80), true);
    EXPECT_EQ(tcp.client, (ClientAddr{"10.0.0.5", 5555}));
    EXPECT_EQ(tcp.server, ServerAddr::tcp("10.0.0.1", 80));
    EXPECT_FALSE(tcp.proxy_server.has_value());
    EXPECT_TRUE(tcp.forwarded_trusted);

    auto v6 = ConnectionInfo::from_peer(sock("2001:DB8:0::1", 1), std::nullopt, false);
    EXPECT_EQ(v6.client, (ClientAddr{"2001:db8::1", 1}));
    auto mapped = ConnectionInfo::from_peer(sock("::ffff:192.0.2.9", 2), std::nullopt, false);
    EXPECT_EQ(mapped.client, (ClientAddr{"::ffff:192.0.2.9", 2}));

    auto unix_socket =
        ConnectionInfo::from_peer(std::nullopt, ServerAddr::unix_path("/run/app.sock"), false);
    EXPECT_FALSE(unix_socket.client.has_value());
    EXPECT_FALSE(unix_socket.peer.has_value());
}

TEST(ConnectionInfo, ApplyProxyHeader) {
    const auto base =
        ConnectionInfo::from_peer(sock("10.0.0.5", 5555), ServerAddr::tcp("10.0.0.1", 80), false);
    auto tcp4 = parse_proxy_v1(std::span(
        reinterpret_cast<const std::uint8_t*>("PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n"),
        45));
    ASSERT_TRUE(tcp4.has_value());

    auto info = base;
    info.apply(*tcp4);
    EXPECT_EQ(info.client, (ClientAddr{"192.0.2.1", 40000}));
    EXPECT_EQ(info.proxy_server, ServerAddr::tcp("198.51.100.2", 443));
    EXPECT_EQ(info.peer->port, 5555);
    EXPECT_EQ(format_ip(info.peer->ip), "10.0.0.5");
    EXPECT_EQ(info.server, ServerAddr::tcp("10.0.0.1", 80));
    EXPECT_FALSE(info.forwarded_trusted);

    info = base;
    info.apply(ProxyHeader::none());
    EXPECT_EQ(info.client, base.client);
    EXPECT_FALSE(info.proxy_server.has_value());

    info = ConnectionInfo::from_peer(std::nullopt, ServerAddr::unix_path("/s"), true);
    info.apply(ProxyHeader{ProxyHeader::Form::ClientOnly, {"2001:db8::7", 9}, {}});
    EXPECT_EQ(info.client, (ClientAddr{"2001:db8::7", 9}));
    EXPECT_FALSE(info.proxy_server.has_value());
    EXPECT_TRUE(info.forwarded_trusted);
}

}  // namespace
}  // namespace velmor::proxy
