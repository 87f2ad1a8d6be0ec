#include "http/forwarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmor::http {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so both overloads stand outside the one below.
void PrintTo(const ScopeClient& c, std::ostream* os) {
    *os << "(" << c.host << ", " << c.port << ")";
}
void PrintTo(const ScopeServer& s, std::ostream* os) {
    *os << "(" << s.host << ", ";
    // A server without a port, such as a Unix socket, has an empty optional here, which must not
    // be dereferenced.
    if (s.port) {
        *os << *s.port;
    } else {
        *os << "None";
    }
    *os << ")";
}

namespace {

using proxy::ConnectionInfo;
using proxy::ServerAddr;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds the head by hand: a recognised name is stored as its enum value alone, and the text is
// kept just for unknown names.
RequestHead head_with(const Headers& headers, const char* scheme = "http") {
    RequestHead head;
    head.target = RequestTarget::origin(Bytes::copy_from(scheme), Bytes::copy_from("/"));
    for (const auto& [name, value] : headers) {
        RequestHeader header;
        header.name.known = classify_request_header_name(name);
        if (header.name.known == KnownRequestHeaderName::Unknown) {
            header.name.other = Bytes::copy_from(name);
        }
        header.value = Bytes::copy_from(value);
        // Must run before the push: headers.size() is then the index this header is about to get
        // (0 for the first), and header.value has not been moved away yet.
        head.meta.observe_known_header(header.name.known, header.value, head.headers.size());
        head.headers.push_back(std::move(header));
    }
    return head;
}

class Forwarded : public ::testing::Test {
  protected:
    ServerConfig config;
    ConnectionInfo info;

    void SetUp() override {
        config.root_path = "";
        trust({"10.0.0.0/8"});
        info = ConnectionInfo::from_peer(SocketAddr{parse_ip("10.0.0.2").value(), 5555},
                                         ServerAddr::tcp("10.0.0.1", 8000), true);
    }
    // Replaces the trusted list rather than adding to it. It leaves info alone, so
    // info.forwarded_trusted keeps its value.
    void trust(std::initializer_list<const char*> items) {
        config.forwarded_allow_ips.clear();
        for (const char* item : items) {
            config.forwarded_allow_ips.push_back(parse_trusted_peer(item).value());
        }
    }
    ScopeOverrides resolve(const Headers& headers, const char* scheme = "http") {
        return resolve_scope_overrides(head_with(headers, scheme), info, config);
    }
};

ScopeClient client(const char* host, std::uint16_t port) {
    return {host, port};
}
ScopeServer server(const char* host, std::optional<std::uint16_t> port) {
    return {host, port};
}

TEST_F(Forwarded, UntrustedConnectionHasNoOverride) {
    info.forwarded_trusted = false;
    const auto o = resolve({{"forwarded", "for=192.0.2.60;proto=https;host=a.example"},
                            {"x-forwarded-for", "203.0.113.9"},
                            {"x-forwarded-prefix", "/p"}});
    EXPECT_EQ(o, ScopeOverrides{});
}

TEST_F(Forwarded, ForwardedHeader) {
    struct Case {
        Headers headers;
        // The initialisers give scheme, root path, client and server in that order. Client ports
        // are 5555 throughout, because a forwarded client takes the peer's port even when the
        // header names its own, such as 4711.
        ScopeOverrides expected;
        const char* what;
    } cases[] = {
        {{{"forwarded", "for=192.0.2.60;proto=HTTPS;host=app.example"}},
         {"https", std::nullopt, client("192.0.2.60", 5555), server("app.example", 443)},
         "client with the peer's port, lower-case scheme, default port of the scheme"},
        {{{"forwarded", "for=192.0.2.1, for=192.0.2.61"}},
         {std::nullopt, std::nullopt, client("192.0.2.61", 5555), std::nullopt},
         "only the last element"},
        {{{"forwarded", "for=\"[2001:db8::1]:4711\""}},
         {std::nullopt, std::nullopt, client("2001:db8::1", 5555), std::nullopt},
         "quoted bracketed address, port dropped"},
        {{{"forwarded", "for=unknown"}},
         {std::nullopt, std::nullopt, client("unknown", 5555), std::nullopt},
         "obfuscated identifier taken as it is"},
        {{{"forwarded", "for=192.0.2.1;for=[;for=\"\""}},
         {std::nullopt, std::nullopt, client("192.0.2.1", 5555), std::nullopt},
         "an invalid for keeps the earlier candidate"},
        {{{"forwarded", "host=a.example;host=[bad"}}, {}, "the last host is kept even invalid"},
        {{{"forwarded", "host=a.example:8443;proto=wss"}},
         {"wss", std::nullopt, std::nullopt, server("a.example", 8443)},
         "explicit port wins"},
        {{{"forwarded", "host=a.example"}},
         {std::nullopt, std::nullopt, std::nullopt, server("a.example", 80)},
         "no proto: the head's scheme decides the port"},
        {{{"forwarded", "host=a.example;proto=ftp"}},
         {"ftp", std::nullopt, std::nullopt, server("a.example", 8000)},
         "other schemes keep the base port"},
        {{{"forwarded", "proto="}},
         {"", std::nullopt, std::nullopt, std::nullopt},
         "empty proto gives the empty scheme"},
        {{{"forwarded", "For=192.0.2.5; PROTO=https ;=x"}},
         {"https", std::nullopt, client("192.0.2.5", 5555), std::nullopt},
         "keys in any case, trimmed; an empty key is skipped"},
        {{{"forwarded", "proto=https"}, {"x-forwarded-for", "203.0.113.1"}},
         {"https", std::nullopt, std::nullopt, std::nullopt},
         "a completed Forwarded hides the X-Forwarded headers"},
        {{{"forwarded", "for=192.0.2.60;by"}, {"x-forwarded-for", "203.0.113.1"}},
         {std::nullopt, std::nullopt, client("203.0.113.1", 5555), std::nullopt},
         "a pair without = abandons Forwarded"},
        {{{"forwarded", "for=192.0.2.60;proto=https;"}, {"x-forwarded-for", "203.0.113.1"}},
         {std::nullopt, std::nullopt, client("203.0.113.1", 5555), std::nullopt},
         "a trailing ; abandons Forwarded, discarding its results"},
        {{{"forwarded", "for=192.0.2.60,"}, {"x-forwarded-for", "203.0.113.1"}},
         {std::nullopt, std::nullopt, client("203.0.113.1", 5555), std::nullopt},
         "an empty last element abandons Forwarded"},
        {{{"forwarded", "for=\xff"}, {"x-forwarded-for", "203.0.113.1"}},
         {std::nullopt, std::nullopt, client("203.0.113.1", 5555), std::nullopt},
         "a value that is not UTF-8 is absent"},
        {{{"forwarded", " \t "}, {"x-forwarded-for", "203.0.113.1"}},
         {std::nullopt, std::nullopt, client("203.0.113.1", 5555), std::nullopt},
         "an empty value is absent"},
        {{{"forwarded", "for=192.0.2.9"}, {"forwarded", "for=192.0.2.60"}},
         {std::nullopt, std::nullopt, client("192.0.2.60", 5555), std::nullopt},
         "the last header of the name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.headers), c.expected) << c.what;
    }
}

TEST_F(Forwarded, XForwardedForWalk) {
    struct Case {
        std::vector<const char*> trusted;
        const char* value;
        // Empty when the header yields no item at all; a list made up of trusted addresses still
        // yields its leftmost one.
        std::optional<ScopeClient> expected;
        const char* what;
    } cases[] = {
        {{"10.0.0.0/8"},
         "203.0.113.7, 10.0.0.1",
         client("203.0.113.7", 5555),
         "trusted proxy skipped"},
        {{"*"},
         "198.51.100.1, 203.0.113.7, 10.0.0.1",
         client("198.51.100.1", 5555),
         "all trusted: the leftmost"},
        {{"*"},
         "198.51.100.1, proxy.example, 10.0.0.1",
         client("proxy.example", 5555),
         "a name stops the walk even when every address is trusted"},
        {{"10.0.0.0/8"},
         "010.0.0.1, 10.0.0.2",
         client("010.0.0.1", 5555),
         "a leading zero is not an address"},
        {{"10.0.0.0/8"},
         "\"[2001:db8::5]:1234\", 10.0.0.9:80",
         client("2001:db8::5", 5555),
         "ports and brackets removed"},
        {{"10.0.0.0/8"},
         " , 10.0.0.3,,",
         client("10.0.0.3", 5555),
         "empty items skipped; all trusted gives the leftmost non-empty"},
        {{"10.0.0.0/8"}, ",,", std::nullopt, "no non-empty item"},
        {{"::ffff:10.0.0.1"}, "10.0.0.1", client("10.0.0.1", 5555), "families never mix"},
        {{"10.0.0.0/8"},
         "fe80::1%eth0, 10.0.0.1",
         client("fe80::1%eth0", 5555),
         "a zone is not an address"},
    };
    for (const auto& c : cases) {
        // Each case brings its own trusted list, so the previous one has to go first.
        config.forwarded_allow_ips.clear();
        for (const char* item : c.trusted) {
            config.forwarded_allow_ips.push_back(parse_trusted_peer(item).value());
        }
        EXPECT_EQ(resolve({{"x-forwarded-for", c.value}}).client, c.expected) << c.what;
    }
    config.forwarded_allow_ips.clear();
    EXPECT_EQ(resolve({{"x-forwarded-for", "10.0.0.9, 10.0.0.1"}}).client, client("10.0.0.1", 5555))
        << "an empty list stops at the rightmost item";
}

// The server port comes from the first source that has one: X-Forwarded-Port, the port inside
// X-Forwarded-Host, the default port of an http or https scheme, and last the base port 8000. So
// app.example:8443 with a port header of 9000 gives 9000, while app.example under ftp gives 8000.
TEST_F(Forwarded, XForwardedProtoHostPort) {
    struct Case {
        Headers headers;
        std::optional<std::string> scheme;
        std::optional<ScopeServer> server;
        const char* what;
    } cases[] = {
        {{{"x-forwarded-host", "app.example:8443"}},
         std::nullopt,
         server("app.example", 8443),
         "host with port"},
        {{{"x-forwarded-host", "app.example:8443"}, {"x-forwarded-port", "9000"}},
         std::nullopt,
         server("app.example", 9000),
         "the port header wins"},
        {{{"x-forwarded-proto", "ftp"}, {"x-forwarded-host", "app.example"}},
         "ftp",
         server("app.example", 8000),
         "other scheme keeps the base port"},
        {{{"x-forwarded-proto", "http, HTTPS"}, {"x-forwarded-host", "a, b.example"}},
         "https",
         server("b.example", 443),
         "last items; scheme lowered before the port rule"},
        {{{"x-forwarded-proto", "https,"}},
         std::nullopt,
         std::nullopt,
         "an empty last item leaves the scheme"},
        {{{"x-forwarded-proto", "\"https\""}}, "\"https\"", std::nullopt, "quotes stay"},
        {{{"x-forwarded-host", "app.example:99999"}},
         std::nullopt,
         std::nullopt,
         "an invalid host leaves the server"},
        {{{"x-forwarded-port", "443"}},
         std::nullopt,
         server("10.0.0.1", 443),
         "the port alone changes the base server's port"},
        {{{"x-forwarded-port", "80x"}}, std::nullopt, std::nullopt, "an invalid port is ignored"},
        {{{"x-forwarded-port", "00000000000000080"}},
         std::nullopt,
         std::nullopt,
         "seventeen digits are too many"},
    };
    for (const auto& c : cases) {
        const auto o = resolve(c.headers);
        EXPECT_EQ(o.scheme, c.scheme) << c.what;
        EXPECT_EQ(o.server, c.server) << c.what;
    }
}

TEST_F(Forwarded, UnixSocketConnection) {
    trust({"unix"});
    // A Unix socket peer has no address or port, so the forwarded client below gets port 0 in
    // place of the usual 5555.
    info = ConnectionInfo::from_peer(std::nullopt, ServerAddr::unix_path("/run/app.sock"), true);
    const auto o = resolve({{"x-forwarded-for", "198.51.100.2"}, {"x-forwarded-port", "8080"}});
    EXPECT_EQ(o.client, client("198.51.100.2", 0));
    EXPECT_EQ(o.server, server("/run/app.sock", 8080)) << "a port-less server gains a port";
}

// The last list item is used, its trailing slashes are cut, and a non-empty root path is joined to
// it with exactly one slash: "/a, /b//" and "/api" give "/b/api". A prefix of "/" shrinks to
// nothing, so "/api" stays as it was and gives no override, while "api" gains its slash and does
// give one. An empty last item, as in "/a,", changes nothing.
TEST_F(Forwarded, Prefix) {
    struct Case {
        const char* root_path;
        const char* prefix;
        std::optional<std::string> expected;
    } cases[] = {
        {"/api", "/proxy/", "/proxy/api"},
        {"/api", "/", std::nullopt},
        {"api", "/", "/api"},
        {"", "proxy", "proxy"},
        {"", "/", std::nullopt},
        {"//api", "///", "/api"},
        {"/api", "/a, /b//", "/b/api"},
        {"/api", "/a,", std::nullopt},
    };
    for (const auto& c : cases) {
        config.root_path = c.root_path;
        EXPECT_EQ(resolve({{"x-forwarded-prefix", c.prefix}}).root_path, c.expected)
            << c.root_path << " + " << c.prefix;
    }
    // A complete Forwarded header hides X-Forwarded-For, yet it must not hide the prefix.
    config.root_path = "/api";
    EXPECT_EQ(resolve({{"forwarded", "proto=https"}, {"x-forwarded-prefix", "/p"}}).root_path,
              "/p/api")
        << "the prefix applies after Forwarded too";
}

TEST_F(Forwarded, OwnValuesGiveNoOverride) {
    config.root_path = "/api";
    EXPECT_EQ(resolve({{"x-forwarded-for", "10.0.0.2"},
                       {"x-forwarded-proto", "http"},
                       {"x-forwarded-host", "10.0.0.1:8000"},
                       {"x-forwarded-prefix", "/"}}),
              ScopeOverrides{});
    // The same rule on the Forwarded path; the quotes around the host are removed before the
    // comparison.
    EXPECT_EQ(resolve({{"forwarded", "for=10.0.0.2;proto=http;host=\"10.0.0.1:8000\""}}),
              ScopeOverrides{});
}

// Walks through the sources of the base server from weakest to strongest, on one config and one
// info that build up. With no address and no bind the host is empty and the port absent.
TEST(BaseValues, ServerFallbacks) {
    ServerConfig config;
    auto info = ConnectionInfo::from_peer(std::nullopt, std::nullopt, false);
    EXPECT_EQ(base_server(info, config), server("", std::nullopt));
    EXPECT_EQ(base_client(info), std::nullopt);

    // An inherited descriptor carries no address, so the result is the same as with no bind at
    // all.
    config.bind.push_back(parse_bind_target("fd://3", true).value());
    EXPECT_EQ(base_server(info, config), server("", std::nullopt));
    // Inserting at the front matters, because the earlier bind target decides; the descriptor
    // stays behind it in the list.
    config.bind.insert(config.bind.begin(), parse_bind_target("unix:/tmp/s", false).value());
    EXPECT_EQ(base_server(info, config), server("/tmp/s", std::nullopt));
    config.bind.insert(config.bind.begin(), parse_bind_target("[::1]:8000", false).value());
    EXPECT_EQ(base_server(info, config), server("::1", 8000));

    // The connection's own server address beats the bind list, whose first target is still
    // [::1]:8000.
    info.server = ServerAddr::unix_path("/run/x.sock");
    EXPECT_EQ(base_server(info, config), server("/run/x.sock", std::nullopt));
    info.server = ServerAddr::tcp("127.0.0.1", 9000);
    EXPECT_EQ(base_server(info, config), server("127.0.0.1", 9000));
    info.apply(
        proxy::ProxyHeader{
            proxy::ProxyHeader::Form::ClientAndServer, {"192.0.2.1", 40000}, {"198.51.100.2", 443}},
        config);
    EXPECT_EQ(base_server(info, config), server("198.51.100.2", 443));
    EXPECT_EQ(base_client(info), client("192.0.2.1", 40000));
}

}  // namespace
}  // namespace velmor::http
