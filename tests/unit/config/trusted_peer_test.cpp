#include <gtest/gtest.h>

#include <vector>

#include "config/server_config.hpp"

namespace velmor {
namespace {

std::vector<TrustedPeer> peers(std::initializer_list<const char*> items) {
    std::vector<TrustedPeer> out;
    for (const char* item : items) {
        auto p = parse_trusted_peer(item);
        EXPECT_TRUE(p.has_value()) << item;
        if (p) {
            out.push_back(*p);
        }
    }
    return out;
}

SocketAddr sock(const char* ip, std::uint16_t port = 1234) {
    return {parse_ip(ip).value(), port};
}

TEST(TrustedPeer, Grammar) {
    using K = TrustedPeer::Kind;
    struct Case {
        const char* item;
        K kind;
        const char* network;
        int prefix;
    } accepted[] = {
        {"unix", K::UnixPeer, nullptr, 0},
        {"UNIX", K::UnixPeer, nullptr, 0},
        {"Unix", K::UnixPeer, nullptr, 0},
        {"*", K::AnyPeer, nullptr, 0},
        {"10.1.2.3/8", K::Ipv4Net, "10.0.0.0", 8},
        {"10.0.0.0/08", K::Ipv4Net, "10.0.0.0", 8},
        {"10.255.255.255/+12", K::Ipv4Net, "10.240.0.0", 12},
        {"192.0.2.7/32", K::Ipv4Net, "192.0.2.7", 32},
        {"192.0.2.7/0", K::Ipv4Net, "0.0.0.0", 0},
        {"2001:db8:ffff::1/33", K::Ipv6Net, "2001:db8:8000::", 33},
        {"::/0", K::Ipv6Net, "::", 0},
        {"::1/128", K::Ipv6Net, "::1", 128},
        {"10.0.0.1", K::ExactAddr, "10.0.0.1", -1},
        {"::ffff:10.0.0.1", K::ExactAddr, "::ffff:10.0.0.1", -1},
    };
    for (const auto& c : accepted) {
        auto p = parse_trusted_peer(c.item);
        ASSERT_TRUE(p.has_value()) << c.item;
        EXPECT_EQ(p->kind, c.kind) << c.item;
        if (c.network != nullptr) {
            EXPECT_EQ(format_ip(p->network), c.network) << c.item;
        }
        if (c.prefix >= 0 && c.network != nullptr) {
            EXPECT_EQ(p->prefix, c.prefix) << c.item;
        }
    }
    struct Bad {
        const char* item;
        ConfigErrorKind kind;
    } refused[] = {
        {" *", ConfigErrorKind::InvalidTrustedProxy},
        {"unix ", ConfigErrorKind::InvalidTrustedProxy},
        {"10.0.0.0/33", ConfigErrorKind::InvalidTrustedProxyCidr},
        {"::/129", ConfigErrorKind::InvalidTrustedProxyCidr},
        {"::/255", ConfigErrorKind::InvalidTrustedProxyCidr},
        {"10.0.0.0/256", ConfigErrorKind::InvalidTrustedProxy},
        {"10.0.0.0/", ConfigErrorKind::InvalidTrustedProxy},
        {"10.0.0.0/-8", ConfigErrorKind::InvalidTrustedProxy},
        {"10.0.0.0/8/8", ConfigErrorKind::InvalidTrustedProxy},
        {"010.0.0.1", ConfigErrorKind::InvalidTrustedProxy},
        {"[::1]", ConfigErrorKind::InvalidTrustedProxy},
        {"fe80::1%eth0", ConfigErrorKind::InvalidTrustedProxy},
        {"127.0.0.1:80", ConfigErrorKind::InvalidTrustedProxy},
        {"localhost", ConfigErrorKind::InvalidTrustedProxy},
        {"", ConfigErrorKind::InvalidTrustedProxy},
    };
    for (const auto& c : refused) {
        auto p = parse_trusted_peer(c.item);
        ASSERT_FALSE(p.has_value()) << c.item;
        EXPECT_EQ(p.error().kind, c.kind) << c.item;
    }
    EXPECT_EQ(parse_trusted_peer("10.0.0.0/33").error().to_string(),
              "invalid trusted proxy CIDR prefix: 10.0.0.0/33");
    EXPECT_EQ(parse_trusted_peer(" *").error().to_string(), "invalid trusted proxy entry:  *");
}

TEST(TrustedPeer, Matching) {
    struct Case {
        std::vector<TrustedPeer> list;
        const char* addr;
        bool trusted;
        const char* why;
    } cases[] = {
        {peers({"10.0.0.0/8"}), "10.200.3.4", true, "inside the network"},
        {peers({"10.0.0.0/8"}), "11.0.0.1", false, "outside the network"},
        {peers({"10.1.2.3/8"}), "10.9.9.9", true, "host bits of the entry were cleared"},
        {peers({"192.0.2.128/25"}), "192.0.2.127", false, "bit boundary inside an octet"},
        {peers({"192.0.2.128/25"}), "192.0.2.255", true, "bit boundary inside an octet"},
        {peers({"0.0.0.0/0"}), "203.0.113.9", true, "prefix 0 covers the family"},
        {peers({"0.0.0.0/0"}), "::1", false, "but not the other family"},
        {peers({"::/0"}), "2001:db8::1", true, "every IPv6 address"},
        {peers({"::/0"}), "10.0.0.1", false, "no IPv4 address"},
        {peers({"::ffff:10.0.0.1"}), "10.0.0.1", false, "mapped is IPv6 only"},
        {peers({"10.0.0.1"}), "::ffff:10.0.0.1", false, "IPv4 never matches a mapped peer"},
        {peers({"::ffff:10.0.0.1"}), "::ffff:10.0.0.1", true, "exact IPv6"},
        {peers({"2001:db8::/127"}), "2001:db8::1", true, "last bit outside the prefix"},
        {peers({"2001:db8::/128"}), "2001:db8::1", false, "all 128 bits compared"},
        {peers({"unix"}), "127.0.0.1", false, "unix never matches an address"},
        {peers({"unix", "127.0.0.1"}), "127.0.0.1", true, "any entry may match"},
        {peers({"*"}), "::1", true, "any peer"},
        {{}, "127.0.0.1", false, "empty list"},
    };
    for (const auto& c : cases) {
        const IpAddr addr = parse_ip(c.addr).value();
        EXPECT_EQ(address_is_trusted(c.list, addr), c.trusted) << c.why;
        EXPECT_EQ(peer_is_trusted(c.list, SocketAddr{addr, 5}), c.trusted) << c.why;
    }
}

TEST(TrustedPeer, UnixSocketPeer) {
    const std::optional<SocketAddr> none;
    EXPECT_FALSE(peer_is_trusted(peers({"10.0.0.0/8"}), none));
    EXPECT_FALSE(peer_is_trusted(peers({"::/0", "0.0.0.0/0"}), none));
    EXPECT_TRUE(peer_is_trusted(peers({"10.0.0.0/8", "unix"}), none));
    EXPECT_TRUE(peer_is_trusted(peers({"*"}), none));
    EXPECT_FALSE(peer_is_trusted({}, none));
    EXPECT_TRUE(peer_is_trusted(peers({"10.0.0.0/8"}), sock("10.0.0.1")));
}

}  // namespace
}  // namespace velmor
