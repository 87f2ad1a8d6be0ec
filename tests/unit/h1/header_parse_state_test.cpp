/*
 * Checks how request header lines are parsed one at a time into a shared state: which lines are
 * refused and with what error, and which facts about framing, upgrade and connection handling the
 * accepted ones leave behind. push() joins the lines into one head buffer and gives slices of it
 * to push_header() in order, stopping at the first error; outcome() turns the result into text for
 * the tables. The other tests read the state directly, and one covers taking an already buffered
 * body according to its framing.
 */
#include "h1/header_parse_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::h1 {
namespace {

using K = KnownRequestHeaderName;

// Pushes every line (each a slice of one shared head buffer) and returns the first error.
struct Pushed {
    // On an error this holds what the lines before the failing one, and perhaps part of that one,
    // have set.
    HeaderParseState state;
    std::optional<VelmorError> error;
    // Kept beside the state because the parsed values point into it, and the tests compare their
    // addresses with its range.
    Bytes head;
};
Pushed push(const std::vector<std::string>& lines) {
    std::string text;
    // Offsets rather than views, since `text` may move its storage while it grows.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& line : lines) {
        spans.emplace_back(text.size(), line.size());
        text += line + "\r\n";
    }
    Pushed out;
    out.head = Bytes::copy_from(text);
    for (auto [at, size] : spans) {
        // The slice leaves out the CR LF and must lie in the same buffer that is passed first,
        // which is what lets values refer to the head without a copy.
        auto r = out.state.push_header(out.head, out.head.span().subspan(at, size));
        if (!r) {
            out.error = r.error();
            break;
        }
    }
    return out;
}

// "ok" stands for no error, so accepted and refused lines fit in one column of the table.
std::string outcome(const Pushed& p) {
    return p.error ? p.error->to_string() : "ok";
}

constexpr const char* kOk = "ok";
constexpr const char* kMalformed = "malformed HTTP/1.1 header line";
constexpr const char* kBadName = "invalid HTTP/1.1 header name";
constexpr const char* kBadValue = "invalid HTTP/1.1 header value";
constexpr const char* kHostConflict = "absolute-form request target authority conflicted with Host";
constexpr const char* kBadLength = "invalid Content-Length header";

// Whitespace before the colon or at the start of a line makes the line malformed, while an empty
// name or a non-token byte is a bad name. A second Host is refused even with an equal value, but
// Content-Length repeats are compared as numbers, so 5 and 005 agree. When Content-Length meets
// Transfer-Encoding, the later field picks the error, and a length of 0 conflicts as well. Of two
// HTTP2-Settings fields the first alone is decoded, with or without an upgrade. The NUL case gives
// its length of 8 to keep the bytes after the NUL.
TEST(HeaderParseState, LineRules) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* outcome;
    } cases[] = {
        {"plain", {"X-A: b"}, kOk},
        {"no space after colon", {"X-A:b"}, kOk},
        {"no colon", {"X-A b"}, kMalformed},
        {"space before colon", {"X-A : b"}, kMalformed},
        {"tab before colon", {"X-A\t: b"}, kMalformed},
        {"folded line without colon", {"X-A: b", " continued"}, kMalformed},
        {"folded line with colon", {"X-A: b", "\tmore: c"}, kMalformed},
        {"whitespace-only name", {" : b"}, kMalformed},
        {"empty name", {": b"}, kBadName},
        {"non-token name", {"X(A): b"}, kBadName},
        {"name with high byte", {"X\xC3\xA9: b"}, kBadName},
        {"empty value", {"X-A:"}, kOk},
        {"whitespace-only value", {"X-A: \t "}, kOk},
        {"tab inside value", {"X-A: a\tb"}, kOk},
        {"high bytes in value", {"X-A: \x80\xFF caf\xC3\xA9"}, kOk},
        {"CR inside value", {"X-A: a\rb"}, kBadValue},
        {"FF inside value", {"X-A: a\fb"}, kBadValue},
        {"NUL inside value", {std::string("X-A: a\0b", 8)}, kBadValue},
        {"DEL inside value", {"X-A: a\x7F"}, kBadValue},
        {"VT at the end is not whitespace", {"X-A: a\v"}, kBadValue},
        {"two Host", {"Host: a", "host: a"}, kHostConflict},
        {"empty Host", {"Host:"}, kOk},
        {"equal Content-Length repeat", {"Content-Length: 5", "content-length: 005"}, kOk},
        {"different Content-Length", {"Content-Length: 5", "Content-Length: 6"}, kBadLength},
        {"signed Content-Length", {"Content-Length: +5"}, kBadLength},
        {"listed Content-Length", {"Content-Length: 5, 5"}, kBadLength},
        {"empty Content-Length", {"Content-Length:"}, kBadLength},
        {"Content-Length after chunked",
         {"Transfer-Encoding: chunked", "Content-Length: 5"},
         kBadLength},
        {"Transfer-Encoding after Content-Length",
         {"Content-Length: 5", "Transfer-Encoding: chunked"},
         kMalformed},
        {"Transfer-Encoding after Content-Length 0",
         {"Content-Length: 0", "Transfer-Encoding: chunked"},
         kMalformed},
        {"gzip, chunked", {"Transfer-Encoding: gzip, chunked"}, kMalformed},
        {"identity", {"Transfer-Encoding: identity"}, kMalformed},
        {"chunked twice in one field", {"Transfer-Encoding: chunked, chunked"}, kMalformed},
        {"chunked in two fields",
         {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
         kMalformed},
        {"chunked with trailing comma", {"Transfer-Encoding: chunked,"}, kOk},
        {"CHUNKED padded", {"Transfer-Encoding:   CHUNKED  "}, kOk},
        // Only SP and HT may pad the framing fields: a CR, LF or FF left over at an end
        // is not trimmed away for them.
        {"Content-Length with trailing CR", {"Content-Length: 5\r"}, kBadLength},
        {"Content-Length with leading FF", {"Content-Length: \f5"}, kBadLength},
        {"Content-Length padded with SP and HT", {"Content-Length: \t 5 \t"}, kOk},
        {"chunked with trailing CR", {"Transfer-Encoding: chunked\r"}, kMalformed},
        {"chunked with trailing FF", {"Transfer-Encoding: chunked\f"}, kMalformed},
        {"other field with trailing CR", {"X-A: b\r"}, kOk},
        {"bad HTTP2-Settings without upgrade",
         {"HTTP2-Settings: AAAA="},
         "invalid HTTP2-Settings base64url payload"},
        {"second HTTP2-Settings not decoded", {"HTTP2-Settings: ", "HTTP2-Settings: !"}, kOk},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(push(c.lines)), c.outcome) << c.name;
    }
}

// A name already in lower case can be a slice of the head, while one with capitals has to be
// copied to be folded, as the head itself stays unchanged. Values keep their case and lose the
// whitespace around them.
TEST(HeaderParseState, NamesAreLowerCaseAndValuesShareTheHead) {
    auto p = push({"HOST: example.com", "X-Custom-Name:  Mixed Value ", "x-plain: v",
                   "Sec-WebSocket-Extensions: x", "Content-Type: text/plain"});
    ASSERT_EQ(outcome(p), kOk);
    const auto& h = p.state.headers;
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].name.known, K::Host);
    EXPECT_EQ(h[0].value, std::string_view("example.com"));
    EXPECT_EQ(h[1].name.known, K::Unknown);
    // An unknown name is read through text(), which gives the folded form; its bytes are in
    // `other`, as checked below.
    EXPECT_EQ(h[1].name.text(), "x-custom-name");
    EXPECT_EQ(h[1].value, std::string_view("Mixed Value"));
    EXPECT_EQ(h[2].name.text(), "x-plain");
    EXPECT_EQ(h[3].name.known, K::SecWebSocketExtensions);
    EXPECT_EQ(h[4].name.text(), "content-type");
    EXPECT_EQ(p.state.host_index, 0u);
    // Values and unfolded names point into the head; only the folded names were copied.
    auto inside = [&](const Bytes& b) {
        // Both ends are tested, so a slice that starts in the head but runs past it would fail.
        return b.data() >= p.head.data() && b.data() + b.size() <= p.head.data() + p.head.size();
    };
    EXPECT_TRUE(inside(h[1].value));
    EXPECT_TRUE(inside(h[2].name.other));
    EXPECT_FALSE(inside(h[1].name.other));
}

TEST(HeaderParseState, FramingFacts) {
    auto p = push({"Content-Length: 0"});
    // A length of 0 means there is no body to read, so the framing is none(), yet the length
    // itself is still recorded as 0.
    EXPECT_EQ(p.state.body_framing, BodyFraming::none());
    EXPECT_EQ(p.state.meta.content_length, 0u);

    p = push({"Content-Length: 10", "Content-Length: 10"});
    EXPECT_EQ(p.state.body_framing, BodyFraming::content_length(10));
    // An equal repeat does not change the framing, but both fields stay in the list.
    EXPECT_EQ(p.state.headers.size(), 2u);

    p = push({"Transfer-Encoding: chunked"});
    EXPECT_EQ(p.state.body_framing, BodyFraming::chunked());
    EXPECT_FALSE(p.state.meta.content_length);
}

TEST(TakeBufferedRequestBody, OnlyAWholeContentLengthBody) {
    BytesMut buffer;
    buffer.append("0123456789");
    // One byte short: 11 are needed and 10 are buffered. This and the two refusals after it must
    // leave the buffer untouched, as the size check confirms.
    EXPECT_FALSE(take_buffered_request_body(BodyFraming::content_length(11), buffer));
    EXPECT_FALSE(take_buffered_request_body(BodyFraming::chunked(), buffer));
    EXPECT_FALSE(take_buffered_request_body(BodyFraming::none(), buffer));
    EXPECT_EQ(buffer.size(), 10u);
    // Takes exactly nine bytes and leaves the tenth, which belongs to whatever follows the body.
    auto body = take_buffered_request_body(BodyFraming::content_length(9), buffer);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view(), "012345678");
    EXPECT_EQ(buffer.view(), "9");
}

TEST(HeaderParseState, ConnectionUpgradeExpectTe) {
    // Tokens are found inside comma lists and without regard to case: "Upgrade", "WebSocket" and
    // "Trailers" all count.
    auto p = push({"Connection: keep-alive, Upgrade", "Upgrade: WebSocket", "TE: gzip, Trailers",
                   "Expect: 100-continue"});
    ASSERT_EQ(outcome(p), kOk);
    EXPECT_TRUE(p.state.connection_upgrade);
    EXPECT_FALSE(p.state.connection_close);
    EXPECT_TRUE(p.state.upgrade_websocket);
    EXPECT_FALSE(p.state.upgrade_h2c);
    EXPECT_TRUE(p.state.te_trailers);
    EXPECT_TRUE(p.state.expect_continue);

    // Connection flags accumulate over fields; the last Expect decides.
    p = push({"Connection: close", "Connection: Upgrade, HTTP2-Settings", "Upgrade: h2c",
              "Expect: 100-continue", "Expect: something-else", "TE: trailers;q=1"});
    EXPECT_TRUE(p.state.connection_close);
    EXPECT_TRUE(p.state.connection_upgrade);
    EXPECT_TRUE(p.state.connection_http2_settings);
    EXPECT_TRUE(p.state.upgrade_h2c);
    EXPECT_FALSE(p.state.expect_continue);
    EXPECT_FALSE(p.state.te_trailers);

    // An Upgrade list naming both protocols sets neither.
    p = push({"Upgrade: websocket, h2c"});
    EXPECT_FALSE(p.state.upgrade_websocket);
    EXPECT_FALSE(p.state.upgrade_h2c);
}

// Forty distinct names take the list well past sixteen entries. The count shows that none was
// lost, and the last entry shows that order and name folding hold after the growth.
TEST(HeaderParseState, SeventeenthFieldGrowsTheList) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        lines.push_back("X-" + std::to_string(i) + ": v");
    }
    auto p = push(lines);
    ASSERT_EQ(outcome(p), kOk);
    EXPECT_EQ(p.state.headers.size(), 40u);
    EXPECT_EQ(p.state.headers[39].name.text(), "x-39");
}

}  // namespace
}  // namespace velmor::h1
