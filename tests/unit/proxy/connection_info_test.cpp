/*
 * Checks what a connection reports as client, server and forwarding trust, first from the socket
 * alone and then after a PROXY header. The path is from_peer, which takes the socket peer, the
 * server address and a trust decision already made, then apply, which lays a parsed header over
 * that under a ServerConfig. The helpers turn address text, PROXY lines and trusted entries into
 * those inputs.
 */
#include "proxy/connection_info.hpp"

#include <gtest/gtest.h>

namespace velmor::proxy {
namespace {

// The text must parse, as value() is taken with no fallback.
SocketAddr sock(const char* ip, std::uint16_t port) {
    return {parse_ip(ip).value(), port};
}

TEST(ConnectionInfo, FromPeer) {
    // from_peer is given no config, so the trust it reports is the caller's flag, not a lookup of
    // the address.
    auto tcp =
        ConnectionInfo::from_peer(sock("10.0.0.5", 5555), ServerAddr::tcp("10.0.0.1", 80), true);
    EXPECT_EQ(tcp.client, (ClientAddr{"10.0.0.5", 5555}));
    EXPECT_EQ(tcp.server, ServerAddr::tcp("10.0.0.1", 80));
    EXPECT_FALSE(tcp.proxy_server.has_value());
    EXPECT_TRUE(tcp.forwarded_trusted);

    // The client is text in canonical form: lower case, with the explicit zero group folded into
    // "::". An IPv4-mapped address keeps its IPv6 spelling instead of turning into 192.0.2.9.
    auto v6 = ConnectionInfo::from_peer(sock("2001:DB8:0::1", 1), std::nullopt, false);
    EXPECT_EQ(v6.client, (ClientAddr{"2001:db8::1", 1}));
    auto mapped = ConnectionInfo::from_peer(sock("::ffff:192.0.2.9", 2), std::nullopt, false);
    EXPECT_EQ(mapped.client, (ClientAddr{"::ffff:192.0.2.9", 2}));

    auto unix_socket =
        ConnectionInfo::from_peer(std::nullopt, ServerAddr::unix_path("/run/app.sock"), false);
    EXPECT_FALSE(unix_socket.client.has_value());
    EXPECT_FALSE(unix_socket.peer.has_value());
}

// A line that does not parse fails the test but still yields a header without addresses, so the
// remaining checks run.
ProxyHeader v1_header(std::string_view line) {
    auto parsed =
        parse_proxy_v1(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    EXPECT_TRUE(parsed.has_value()) << line;
    return parsed.value_or(ProxyHeader::none());
}

// The forwarding settings: whether proxy headers are on, and the trusted entries.
struct Forwarding {
    bool proxy_headers = true;
    std::vector<const char*> allowed;

    // Entries are appended and nothing is cleared, so each use needs a fresh config.
    void configure(ServerConfig& config) const {
        config.proxy_headers = proxy_headers;
        for (const char* item : allowed) {
            config.forwarded_allow_ips.push_back(parse_trusted_peer(item).value());
        }
    }
};

TEST(ConnectionInfo, ApplyProxyHeader) {
    ServerConfig config;
    Forwarding{true, {"10.0.0.0/8"}}.configure(config);
    const auto base =
        ConnectionInfo::from_peer(sock("10.0.0.5", 5555), ServerAddr::tcp("10.0.0.1", 80), true);

    // Each part starts from the same base, so a header applied earlier cannot leak into the next
    // check.
    auto info = base;
    info.apply(v1_header("PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n"), config);
    EXPECT_EQ(info.client, (ClientAddr{"192.0.2.1", 40000}));
    EXPECT_EQ(info.proxy_server, ServerAddr::tcp("198.51.100.2", 443));
    EXPECT_EQ(info.peer->port, 5555);
    EXPECT_EQ(format_ip(info.peer->ip), "10.0.0.5");
    EXPECT_EQ(info.server, ServerAddr::tcp("10.0.0.1", 80));

    info = base;
    info.apply(ProxyHeader::none(), config);
    EXPECT_EQ(info.client, base.client);
    EXPECT_FALSE(info.proxy_server.has_value());

    // A Unix socket has no peer address, so here the header is the sole source of the client. The
    // client-only form carries no destination, which leaves proxy_server empty.
    info = ConnectionInfo::from_peer(std::nullopt, ServerAddr::unix_path("/s"), true);
    info.apply(ProxyHeader{ProxyHeader::Form::ClientOnly, {"2001:db8::7", 9}, {}}, config);
    EXPECT_EQ(info.client, (ClientAddr{"2001:db8::7", 9}));
    EXPECT_FALSE(info.proxy_server.has_value());
}

// The balancer that sends the PROXY header is trusted to speak it, but the bytes after it
// are the client's: its forwarding headers count only when the reported source is trusted.
TEST(ConnectionInfo, ForwardingTrustFollowsTheReportedSource) {
    struct Case {
        const char* what;
        bool peer_trusted;  // the decision from the socket peer
        Forwarding forwarding;
        ProxyHeader header;
        // Expected forwarded_trusted after apply.
        bool trusted;
    } cases[] = {
        {"untrusted source behind a trusted balancer",
         true,
         {true, {"127.0.0.1"}},
         v1_header("PROXY TCP4 203.0.113.9 198.51.100.2 1 2\r\n"),
         false},
        {"trusted source (a proxy in front of the balancer)",
         true,
         {true, {"127.0.0.1", "192.0.2.0/24"}},
         v1_header("PROXY TCP4 192.0.2.77 198.51.100.2 1 2\r\n"),
         true},
        {"trusted source though the peer is not",
         false,
         {true, {"192.0.2.77"}},
         v1_header("PROXY TCP4 192.0.2.77 198.51.100.2 1 2\r\n"),
         true},
        {"trusted source with proxy headers off",
         false,
         {false, {"*"}},
         v1_header("PROXY TCP4 192.0.2.77 198.51.100.2 1 2\r\n"),
         false},
        {"any source under *",
         true,
         {true, {"*"}},
         v1_header("PROXY TCP6 2001:db8::9 ::1 1 2\r\n"),
         true},
        {"IPv6 source outside an IPv4 list",
         true,
         {true, {"127.0.0.1"}},
         v1_header("PROXY TCP6 ::ffff:127.0.0.1 ::1 1 2\r\n"),
         false},
        {"IPv4-mapped source listed as such",
         true,
         {true, {"::ffff:127.0.0.1"}},
         v1_header("PROXY TCP6 ::ffff:127.0.0.1 ::1 1 2\r\n"),
         true},
        {"the unix entry vouches for no address",
         true,
         {true, {"unix"}},
         ProxyHeader{ProxyHeader::Form::ClientOnly, {"192.0.2.1", 9}, {}},
         false},
        {"client-only form decides too",
         true,
         {true, {"127.0.0.1"}},
         ProxyHeader{ProxyHeader::Form::ClientOnly, {"192.0.2.1", 9}, {}},
         false},
        {"no addresses keeps the peer's trust",
         true,
         {true, {"127.0.0.1"}},
         ProxyHeader::none(),
         true},
        {"no addresses keeps the peer's distrust",
         false,
         {true, {"192.0.2.1"}},
         v1_header("PROXY UNKNOWN\r\n"),
         false},
    };
    for (const auto& c : cases) {
        auto info =
            ConnectionInfo::from_peer(sock("127.0.0.1", 5555), std::nullopt, c.peer_trusted);
        ServerConfig config;
        c.forwarding.configure(config);
        // A header with an address decides trust anew in both directions; one without leaves
        // peer_trusted standing.
        info.apply(c.header, config);
        EXPECT_EQ(info.forwarded_trusted, c.trusted) << c.what;
    }
}

}  // namespace
}  // namespace velmor::proxy
