#include "console/access_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "capture_stderr.hpp"

namespace velmor::console {
namespace {

using namespace std::chrono_literals;
using proxy::ConnectionInfo;
using proxy::ServerAddr;

ConnectionInfo tcp_info(const char* ip, std::uint16_t port) {
    return ConnectionInfo::from_peer(SocketAddr{parse_ip(ip).value(), port},
                                     ServerAddr::tcp("192.0.2.1", 8000), false);
}
ConnectionInfo unix_info() {
    return ConnectionInfo::from_peer(std::nullopt, ServerAddr::unix_path("/s"), false);
}
RequestMethod method(const char* text) {
    return RequestMethod::parse(Bytes::copy_from(text)).value();
}
RequestTarget origin(const char* path) {
    return RequestTarget::origin(Bytes::copy_from("http"), Bytes::copy_from(path));
}

std::string line_of(const ActiveAccessLog& log, AccessLine line, bool styled = false) {
    BytesWriter<kAccessLineInline> out;
    format_access_line(out, log, line, styled);
    return std::string(out.view());
}

TEST(AccessLog, ClientText) {
    struct Case {
        ConnectionInfo info;
        std::optional<http::ScopeClient> forwarded;
        const char* text;
        const char* what;
    } cases[] = {
        {tcp_info("192.0.2.10", 51000), std::nullopt, "192.0.2.10:51000   ", "padded to 19"},
        {tcp_info("255.255.255.255", 65535), std::nullopt, "255.255.255.255:65535",
         "21 bytes, not padded"},
        {tcp_info("10.0.0.1", 1), std::nullopt, "10.0.0.1:1         ", "short"},
        {tcp_info("2001:db8::1", 443), std::nullopt, "[2001:db8::1]:443", "IPv6 never padded"},
        {tcp_info("::ffff:10.0.0.1", 5), std::nullopt, "[::ffff:10.0.0.1]:5", "mapped"},
        {unix_info(), std::nullopt, "unix               ", "Unix socket"},
        {unix_info(), http::ScopeClient{"198.51.100.2", 0}, "198.51.100.2       ",
         "forwarded port 0 prints the host alone"},
        {tcp_info("10.0.0.1", 1), http::ScopeClient{"unknown", 7}, "unknown:7          ",
         "forwarded client wins"},
        {tcp_info("10.0.0.1", 1), http::ScopeClient{"", 0}, "                   ",
         "an empty text is padded"},
        {tcp_info("10.0.0.1", 1), http::ScopeClient{"abcdefghijklmnopqr", 0}, "abcdefghijklmnopqr ",
         "18 bytes are padded"},
        {tcp_info("10.0.0.1", 1), http::ScopeClient{"abcdefghijklmnopqrs", 0},
         "abcdefghijklmnopqrs", "19 bytes as they are"},
        {tcp_info("10.0.0.1", 1), http::ScopeClient{"[x", 0}, "[x", "a leading [ is not padded"},
        {tcp_info("10.0.0.1", 1), http::ScopeClient{"a\x1b[2Jb\x7f", 9}, "a\\x1b[2Jb\\x7f:9    ",
         "control bytes from headers escaped"},
    };
    for (const auto& c : cases) {
        BytesWriter<kClientTextInline> out;
        write_client_text(out, c.forwarded, c.info);
        EXPECT_EQ(out.view(), c.text) << c.what;
    }
    // A peer without a client text (not made by from_peer, but representable).
    ConnectionInfo bare = tcp_info("2001:db8::2", 80);
    bare.client.reset();
    BytesWriter<kClientTextInline> out;
    write_client_text(out, std::nullopt, bare);
    EXPECT_EQ(out.view(), "[2001:db8::2]:80");
}

TEST(AccessLog, PlainLines) {
    const auto info = tcp_info("192.0.2.10", 51000);
    const auto get =
        ActiveAccessLog::make(method("GET"), origin("/"), HttpVersion::Http11, std::nullopt, info);
    EXPECT_EQ(line_of(get, {AccessLineKind::Http, 200, 0, 5000, 1234ms}),
              "192.0.2.10:51000    \"GET / HTTP/1.1\" 200  1.23s tx=4.88kib\n");
    EXPECT_EQ(line_of(get, {AccessLineKind::Http, 404, 1536, 0, 400us}),
              "192.0.2.10:51000    \"GET / HTTP/1.1\" 404  0.4ms rx=1.5kib\n");

    const auto ws = ActiveAccessLog::make(method("GET"), origin("/chat?room=1"),
                                          HttpVersion::Http11, std::nullopt, info);
    EXPECT_EQ(line_of(ws, {AccessLineKind::WebSocketSession, 1000, 20, 30, 5min + 7s}),
              "192.0.2.10:51000    \"WEBSOCKET /chat?room=1 HTTP/1.1\" 1000  5m07s rx=20b "
              "tx=30b\n");

    RequestTarget connect;
    connect.extended_connect = true;
    connect.protocol = Bytes::copy_from("websocket");
    const auto h2 = ActiveAccessLog::make(method("CONNECT"), connect, HttpVersion::Http2,
                                          std::nullopt, tcp_info("2001:db8::1", 443));
    EXPECT_EQ(line_of(h2, {AccessLineKind::Http, 200, 0, 0, 0ns}),
              "[2001:db8::1]:443 \"CONNECT websocket HTTP/2\" 200  0ms\n");
    connect.path = Bytes::copy_from("/ws");
    const auto h2_path = ActiveAccessLog::make(method("CONNECT"), connect, HttpVersion::Http2,
                                               std::nullopt, unix_info());
    EXPECT_EQ(line_of(h2_path, {AccessLineKind::Http, 200, 0, 0, 0ns}),
              "unix                \"CONNECT /ws HTTP/2\" 200  0ms\n");

    const auto ext = ActiveAccessLog::make(method("PURGE"), origin("/x"), HttpVersion::Http11,
                                           http::ScopeClient{"203.0.113.7", 5}, info);
    EXPECT_EQ(line_of(ext, {AccessLineKind::Http, 204, 0, 0, 1s}),
              "203.0.113.7:5       \"PURGE /x HTTP/1.1\" 204  1s\n");
}

// Every byte of a logged line but its final line feed is printable ASCII.
void expect_printable_ascii(const std::string& line, const char* what) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        ASSERT_TRUE(c >= 0x20 && c < 0x7F) << what << ": raw byte 0x" << std::hex << int{c}
                                           << " at " << std::dec << i << " in " << line;
    }
}

TEST(AccessLog, RequestBytesNeverReachTheTerminalRaw) {
    struct Case {
        const char* what;
        const char* target;
        const char* logged;
    } cases[] = {
        {"C0 controls and DEL", "/a\x1b[31m\x01\x7f", "/a\\x1b[31m\\x01\\x7f"},
        {"quote and backslash", "/\"b\\c", "/\\\"b\\\\c"},
        {"C1 CSI (U+009B)",
         "/x\xc2\x9b"
         "2J",
         "/x\\xc2\\x9b2J"},
        {"C1 NEL and APC", "/\xc2\x85\xc2\x9f", "/\\xc2\\x85\\xc2\\x9f"},
        {"right-to-left override (U+202E)",
         "/\xe2\x80\xae"
         "gpj.exe",
         "/\\xe2\\x80\\xaegpj.exe"},
        {"bidi isolate (U+2066)", "/\xe2\x81\xa6", "/\\xe2\\x81\\xa6"},
        {"letters beyond ASCII", "/caf\xc3\xa9", "/caf\\xc3\\xa9"},
        {"bytes that are not UTF-8", "/\xff\xfe\x80", "/\\xff\\xfe\\x80"},
        {"printable ASCII as it is", "/a-z_0~9?q=1&r=%41+!$'()*,;:@",
         "/a-z_0~9?q=1&r=%41+!$'()*,;:@"},
    };
    for (const auto& c : cases) {
        const auto log = ActiveAccessLog::make(method("GET"), origin(c.target), HttpVersion::Http11,
                                               std::nullopt, unix_info());
        const std::string line = line_of(log, {AccessLineKind::Http, 200, 0, 0, 0ns});
        EXPECT_EQ(line,
                  "unix                \"GET " + std::string(c.logged) + " HTTP/1.1\" 200  0ms\n")
            << c.what;
        expect_printable_ascii(line, c.what);
    }
}

// A client text from a trusted proxy's headers is a bare field: a space or a quote in it
// would let the client write fields of its own choosing.
TEST(AccessLog, ForwardedClientCannotForgeFields) {
    struct Case {
        const char* what;
        const char* host;
        std::uint16_t port;
        const char* text;
    } cases[] = {
        {"a forged request part", "1.2.3.4\" \"GET /admin HTTP/1.1\" 200", 0,
         "1.2.3.4\\\"\\x20\\\"GET\\x20/admin\\x20HTTP/1.1\\\"\\x20200"},
        {"a space alone", "a b", 7, "a\\x20b:7           "},
        {"a backslash", "a\\x41", 0, "a\\\\x41             "},
        {"C1 CSI",
         "\xc2\x9b"
         "31m",
         1, "\\xc2\\x9b31m:1      "},
        {"bidi override",
         "\xe2\x80\xae"
         "1.2",
         0, "\\xe2\\x80\\xae1.2    "},
        {"IPv6 in brackets", "2001:db8::1 x", 2, "[2001:db8::1\\x20x]:2"},
    };
    for (const auto& c : cases) {
        BytesWriter<kClientTextInline> out;
        write_client_text(out, http::ScopeClient{c.host, c.port}, tcp_info("10.0.0.1", 1));
        EXPECT_EQ(out.view(), c.text) << c.what;
        const auto log =
            ActiveAccessLog::make(method("GET"), origin("/"), HttpVersion::Http11,
                                  http::ScopeClient{c.host, c.port}, tcp_info("10.0.0.1", 1));
        const std::string line = line_of(log, {AccessLineKind::Http, 200, 0, 0, 0ns});
        expect_printable_ascii(line, c.what);
        // The client part is the one field before the first space run; the request part
        // follows it intact.
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << c.what;
        EXPECT_EQ(line.substr(space).find_first_not_of(' '),
                  line.substr(space).find("\"GET / HTTP/1.1\" 200  0ms\n"))
            << c.what << ": " << line;
    }
}

TEST(AccessLog, StyledCodes) {
    const auto log = ActiveAccessLog::make(method("GET"), origin("/"), HttpVersion::Http11,
                                           std::nullopt, tcp_info("192.0.2.10", 51000));
    EXPECT_EQ(line_of(log, {AccessLineKind::Http, 200, 1, 2, 1234ms}, true),
              "192.0.2.10:51000    \"GET / HTTP/1.1\" \x1b[32m200\x1b[0m \x1b[2m 1.23s rx=1b "
              "tx=2b\x1b[0m\n");
    struct Case {
        AccessLineKind kind;
        std::uint16_t code;
        const char* colour;
    } cases[] = {
        {AccessLineKind::Http, 99, "35"},
        {AccessLineKind::Http, 100, "35"},
        {AccessLineKind::Http, 199, "35"},
        {AccessLineKind::Http, 200, "32"},
        {AccessLineKind::Http, 299, "32"},
        {AccessLineKind::Http, 300, "36"},
        {AccessLineKind::Http, 399, "36"},
        {AccessLineKind::Http, 400, "33"},
        {AccessLineKind::Http, 499, "33"},
        {AccessLineKind::Http, 500, "31"},
        {AccessLineKind::Http, 599, "31"},
        {AccessLineKind::Http, 600, "35"},
        {AccessLineKind::WebSocketSession, 999, "35"},
        {AccessLineKind::WebSocketSession, 1000, "32"},
        {AccessLineKind::WebSocketSession, 1001, "36"},
        {AccessLineKind::WebSocketSession, 1002, "33"},
        {AccessLineKind::WebSocketSession, 2999, "33"},
        {AccessLineKind::WebSocketSession, 3000, "34"},
        {AccessLineKind::WebSocketSession, 3999, "34"},
        {AccessLineKind::WebSocketSession, 4001, "31"},
        {AccessLineKind::WebSocketSession, 4999, "31"},
        {AccessLineKind::WebSocketSession, 5000, "35"},
    };
    for (const auto& c : cases) {
        const std::string line = line_of(log, {c.kind, c.code, 0, 0, 0ns}, true);
        const std::string expected = "\x1b[" + std::string(c.colour) + "m" +
                                     std::to_string(c.code) + "\x1b[0m \x1b[2m 0ms\x1b[0m\n";
        EXPECT_TRUE(line.ends_with(expected)) << c.code << ": " << line;
    }
}

// Many threads emitting at once: every line arrives whole and plain (standard error is a
// file and NO_COLOR is set before the mode is first decided).
TEST(AccessLog, EmittedLinesStayWhole) {
    ::setenv("NO_COLOR", "1", 1);
    testing::CaptureStderr capture;
    ASSERT_EQ(access_log_mode(), AccessLogMode::Plain);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string path = "/thread/" + std::to_string(t) + "/" + std::string(150, 'p');
            const auto log = ActiveAccessLog::make(
                RequestMethod::parse(Bytes::copy_from("GET")).value(), origin(path.c_str()),
                HttpVersion::Http11, std::nullopt, unix_info());
            for (int i = 0; i < kLines; ++i) {
                switch (i % 3) {
                    case 0:
                        emit_http_access_log(log, 200, 0, 10);
                        break;
                    case 1:
                        emit_websocket_http_log(log, 403);
                        break;
                    case 2:
                        emit_websocket_session_log(log, 1000, 1, 1);
                        break;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::string out = capture.finish();
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(line.starts_with("unix                \"")) << line;
        const bool http = line.find("\"GET /thread/") != std::string::npos &&
                          (line.find("\" 200  ") != std::string::npos ||
                           line.find("\" 403  ") != std::string::npos);
        const bool session = line.find("\"WEBSOCKET /thread/") != std::string::npos &&
                             line.find("\" 1000  ") != std::string::npos &&
                             line.ends_with(" rx=1b tx=1b");
        ASSERT_TRUE(http || session) << line;
        ASSERT_EQ(line.find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace velmor::console
