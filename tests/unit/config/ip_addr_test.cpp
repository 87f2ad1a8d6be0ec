#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "config/server_config.hpp"

namespace velmor {
namespace {

IpAddr v6(std::string_view text) {
    auto a = parse_ipv6(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddr{});
}

TEST(IpText, Ipv4Grammar) {
    for (const char* ok : {"0.0.0.0", "255.255.255.255", "192.0.2.1", "10.0.0.100"}) {
        auto a = parse_ipv4(ok);
        ASSERT_TRUE(a.has_value()) << ok;
        EXPECT_FALSE(a->v6);
        EXPECT_EQ(format_ip(*a), ok);
    }
    for (const char* bad :
         {"010.0.0.1", "1.2.3.04", "00.1.2.3", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1234.1.1.1",
          "1..2.3", "", " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4", "1.2.3.4/8", "1.2.3.-4", "::1"}) {
        EXPECT_FALSE(parse_ipv4(bad).has_value()) << bad;
    }
    EXPECT_EQ(IpAddr::v4_of(0xC0000201), parse_ipv4("192.0.2.1").value());
}

TEST(IpText, Ipv6Grammar) {
    struct Case {
        const char* in;
        const char* canonical;  // nullptr: refused
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8::0001", "2001:db8::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1::8", "1::8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:7:8::", nullptr},  // "::" must stand for at least one group
        {"1:2:3::4:5:6:7:8", nullptr},
        {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
        {"::1:2:3:4:5:6:7:8", nullptr},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"1:2:3:4:5:6::1.2.3.4", nullptr},
        {"::01.2.3.4", nullptr},
        {"1.2.3.4::", nullptr},
        {"::1.2.3.4:5", nullptr},
        {":::", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"12345::", nullptr},
        {":1::", nullptr},
        {"1::2:", nullptr},
        {"1:", nullptr},
        {":", nullptr},
        {"", nullptr},
        {"[::1]", nullptr},
        {"fe80::1%eth0", nullptr},
        {"g::1", nullptr},
        {"1.2.3.4", nullptr},
    };
    for (const auto& c : cases) {
        auto a = parse_ipv6(c.in);
        ASSERT_EQ(a.has_value(), c.canonical != nullptr) << c.in;
        if (a) {
            EXPECT_TRUE(a->v6);
            EXPECT_EQ(format_ip(*a), c.canonical) << c.in;
        }
    }
    EXPECT_FALSE(parse_ip("127.0.0.1:80").has_value());
    EXPECT_TRUE(parse_ip("::1").value().v6);
    EXPECT_FALSE(parse_ip("10.0.0.1").value().v6);
}

TEST(IpText, Rfc5952Output) {
    struct Case {
        const char* in;
        const char* out;
        const char* rule;
    } cases[] = {
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", "longest run compressed"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "one zero group is not compressed"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "the longer run wins"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "leftmost run on a tie"},
        {"2001:DB8::AAAA", "2001:db8::aaaa", "lower case"},
        {"1:0:0:0:0:0:0:0", "1::", "run at the end"},
        {"0:0:0:0:0:0:0:0", "::", "all zero"},
        {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1", "only single zeros"},
        {"::ffff:c000:201", "::ffff:192.0.2.1", "IPv4-mapped in mixed notation"},
        {"::ffff:0:0", "::ffff:0.0.0.0", "mapped 0.0.0.0"},
        {"::192.0.2.1", "::c000:201", "IPv4-compatible is not mixed"},
        {"0:0:0:0:1:ffff:c000:201", "::1:ffff:c000:201", "not mapped"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_ip(v6(c.in)), c.out) << c.rule;
    }
}

// The C library's parser and printer agree with ours on every text and address below,
// except that glibc prints IPv4-compatible addresses (::a.b.c.d) in mixed notation.
class IpDifferential : public ::testing::Test {
  protected:
    std::mt19937 rng{20261214};

    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }

    std::array<std::uint16_t, 8> random_groups() {
        std::array<std::uint16_t, 8> g{};
        for (auto& x : g) {
            const unsigned kind = pick(4);
            x = kind == 0   ? 0
                : kind == 1 ? static_cast<std::uint16_t>(pick(16))
                            : static_cast<std::uint16_t>(pick(65536));
            if (pick(3) == 0) {
                x = 0;
            }
        }
        if (pick(8) == 0) {
            g = {0,
                 0,
                 0,
                 0,
                 0,
                 0xFFFF,
                 static_cast<std::uint16_t>(pick(65536)),
                 static_cast<std::uint16_t>(pick(65536))};
        }
        return g;
    }

    std::string group_text(std::uint16_t g) {
        char buf[8];
        const char* forms[] = {"%x", "%X", "%04x", "%03X"};
        std::snprintf(buf, sizeof buf, forms[pick(4)], g);
        return buf;
    }

    // A text for the groups in one of the accepted forms, sometimes damaged.
    std::string random_text(const std::array<std::uint16_t, 8>& g) {
        std::vector<std::string> parts;
        for (auto x : g) {
            parts.push_back(group_text(x));
        }
        if (pick(4) == 0) {
            char v4[20];
            std::snprintf(v4, sizeof v4, "%u.%u.%u.%u", g[6] >> 8, g[6] & 0xFF, g[7] >> 8,
                          g[7] & 0xFF);
            parts.resize(6);
            parts.push_back(v4);
        }
        std::string text;
        const std::size_t from = pick(static_cast<unsigned>(parts.size()) + 1);
        const std::size_t len =
            pick(static_cast<unsigned>(parts.size() - std::min(from, parts.size())) + 1);
        const bool compress = len > 0 && pick(3) != 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (compress && i == from) {
                text += "::";
                i += len - 1;
                continue;
            }
            if (i > 0 && !(compress && i == from + len)) {
                text += ':';
            }
            text += parts[i];
        }
        const unsigned damage = pick(6);
        const char alphabet[] = "0123456789abcdefABCDEFg:.%[] ";
        if (damage == 0 && !text.empty()) {
            text.erase(pick(static_cast<unsigned>(text.size())), 1);
        } else if (damage == 1) {
            text.insert(text.begin() + pick(static_cast<unsigned>(text.size()) + 1),
                        alphabet[pick(sizeof alphabet - 1)]);
        }
        return text;
    }
};

TEST_F(IpDifferential, ParserAgreesWithInetPton) {
    for (int i = 0; i < 40000; ++i) {
        const std::string text = random_text(random_groups());
        in6_addr ref{};
        const bool ref_ok = inet_pton(AF_INET6, text.c_str(), &ref) == 1;
        auto ours = parse_ipv6(text);
        ASSERT_EQ(ours.has_value(), ref_ok) << text;
        if (ref_ok) {
            ASSERT_EQ(std::memcmp(ours->bytes.data(), &ref, 16), 0) << text;
        }
    }
}

TEST_F(IpDifferential, PrinterAgreesWithInetNtop) {
    for (int i = 0; i < 40000; ++i) {
        const auto g = random_groups();
        IpAddr a;
        a.v6 = true;
        for (std::size_t k = 0; k < 8; ++k) {
            a.bytes[2 * k] = static_cast<std::uint8_t>(g[k] >> 8);
            a.bytes[2 * k + 1] = static_cast<std::uint8_t>(g[k]);
        }
        const bool compatible =
            g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] != 0;
        if (compatible) {
            continue;
        }
        char ref[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a.bytes.data(), ref, sizeof ref), nullptr);
        const std::string ours = format_ip(a);
        ASSERT_EQ(ours, ref);
        ASSERT_EQ(parse_ipv6(ours), a) << ours;
    }
}

}  // namespace
}  // namespace velmor
