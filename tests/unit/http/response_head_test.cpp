/*
 * Checks the exact bytes of an HTTP/1.1 response head by building it into a HeadBuffer and
 * comparing the whole text. The builders append to one buffer in wire order: the status line
 * first, then the header lines, which end with the framing line, an optional close line and the
 * blank line. The buffer starts inline and moves to the heap once the text outgrows that room, so
 * several cases sit around the limit.
 */
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmor::http {
namespace {

// Returns a string rather than the view, because the view reads from head, which ends with this
// call.
std::string status_line(std::uint16_t status) {
    HeadBuffer head;
    append_status_line(head, status);
    return std::string(head.view());
}

// A status without a phrase keeps the space after its number, so 299 gives "299 " before the line
// end. Numbers are written without padding: 0 takes one digit and 1000 takes four.
TEST(StatusLine, PhrasesAndStatusesWithoutOne) {
    EXPECT_EQ(status_line(200), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(status_line(299), "HTTP/1.1 299 \r\n");
    EXPECT_EQ(status_line(418), "HTTP/1.1 418 I'm a teapot\r\n");
    EXPECT_EQ(status_line(203), "HTTP/1.1 203 Non Authoritative Information\r\n");
    EXPECT_EQ(status_line(413), "HTTP/1.1 413 Payload Too Large\r\n");
    EXPECT_EQ(status_line(422), "HTTP/1.1 422 Unprocessable Entity\r\n");
    EXPECT_EQ(status_line(511), "HTTP/1.1 511 Network Authentication Required\r\n");
    EXPECT_EQ(status_line(100), "HTTP/1.1 100 Continue\r\n");
    EXPECT_EQ(status_line(99), "HTTP/1.1 99 \r\n");
    EXPECT_EQ(status_line(1000), "HTTP/1.1 1000 \r\n");
    EXPECT_EQ(status_line(0), "HTTP/1.1 0 \r\n");
    // 62 statuses carry a phrase, none outside 100..599.
    int with_phrase = 0;
    // The counter is an int because a 16-bit one would wrap from 65535 to 0 and the loop would not
    // end.
    for (int s = 0; s <= 65535; ++s) {
        if (!reason_phrase(static_cast<std::uint16_t>(s)).empty()) {
            ++with_phrase;
            EXPECT_TRUE(s >= 100 && s < 600) << s;
        }
    }
    EXPECT_EQ(with_phrase, 62);
}

TEST(AppendDecimal, Values) {
    for (auto [value, text] : std::initializer_list<std::pair<std::uint64_t, const char*>>{
             {0, "0"},
             {7, "7"},
             {10, "10"},
             {1234567890, "1234567890"},
             {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}}) {
        HeadBuffer head;
        append_decimal(head, value);
        EXPECT_EQ(head.view(), text);
    }
}

// content-length, connection and transfer-encoding must not reach the output. The length 99
// matches no case, so a leaked line would show. The name connections differs from a dropped one by
// a single letter and must stay, so whole names have to be compared.
ResponseHeaders app_headers() {
    return {
        ResponseHeader::from_static("content-type", "text/plain"),
        ResponseHeader::from_static("content-length", "99"),
        ResponseHeader::from_static("connection", "keep-alive"),
        ResponseHeader::from_static("transfer-encoding", "gzip"),
        ResponseHeader::from_static("x-tab", "a\tb"),
        ResponseHeader::from_static("connections", "kept"),
        ResponseHeader::from_static("server", "velmor"),
    };
}

TEST(ResponseHeaders, FramingAndConnectionLinesAreTheServers) {
    struct Case {
        const char* name;
        ResponseFraming framing;
        bool close;
        const char* tail;
    } cases[] = {
        {"length", ResponseFraming::content_length(10), false, "Content-Length: 10\r\n\r\n"},
        {"zero length", ResponseFraming::content_length(0), false, "Content-Length: 0\r\n\r\n"},
        {"chunked close", ResponseFraming::chunked(), true,
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"none", ResponseFraming::none(), false, "\r\n"},
        {"none close", ResponseFraming::none(), true, "Connection: close\r\n\r\n"},
    };
    const std::string lines =
        "content-type: text/plain\r\nx-tab: a\tb\r\nconnections: kept\r\nserver: velmor\r\n";
    for (const auto& c : cases) {
        HeadBuffer head;
        append_status_line(head, 200);
        append_response_headers(head, app_headers(), c.close, c.framing);
        EXPECT_EQ(head.view(), "HTTP/1.1 200 OK\r\n" + lines + c.tail) << c.name;
    }
}

TEST(ResponseHeaders, HeadOver512BytesMovesToTheHeapWhole) {
    ResponseHeaders headers;
    std::string expected = "HTTP/1.1 404 Not Found\r\n";
    std::vector<std::string> values;
    values.reserve(40);
    for (int i = 0; i < 40; ++i) {
        values.push_back("value-" + std::to_string(i) + std::string(20, 'v'));
    }
    // values is complete before the first header is built, so no reallocation can move a string
    // that a header may point to.
    for (const auto& v : values) {
        headers.push_back(ResponseHeader::from_static("x-long-header-name", v));
        expected += "x-long-header-name: " + v + "\r\n";
    }
    expected += "Content-Length: 3\r\nConnection: close\r\n\r\n";
    HeadBuffer head;
    append_status_line(head, 404);
    // The status line takes 24 bytes and fits inline. The forty header lines of 49 or 50 bytes
    // then force the move, and the bytes written before it must come along.
    EXPECT_FALSE(head.on_heap());
    append_response_headers(head, headers, true, ResponseFraming::content_length(3));
    EXPECT_TRUE(head.on_heap());
    EXPECT_EQ(head.view(), expected);

    HeadBuffer moved(std::move(head));
    EXPECT_EQ(moved.view(), expected);
}

TEST(ResponseHeaders, EmptyValuesAndALineLongerThanTheInlineRoom) {
    const std::string long_value(HeadBuffer::kInlineCapacity + 7, 'w');
    struct Case {
        const char* name;
        ResponseHeaders headers;
        std::string lines;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"empty static value",
         {ResponseHeader::from_static("x-empty", ""), ResponseHeader::from_static("x-after", "1")},
         "x-empty: \r\nx-after: 1\r\n"});
    // An empty static text and a PayloadBytes with nothing behind it must both give the name,
    // colon, space and line end.
    cases.push_back({"value with no storage",
                     {ResponseHeader{PayloadBytes::from_static("x-none"), PayloadBytes()}},
                     "x-none: \r\n"});
    // The short fields around the long one show that text written before the move is kept and that
    // later text lands right after it.
    cases.push_back({"one line past the inline room",
                     {ResponseHeader::from_static("x-a", "1"),
                      ResponseHeader::from_static("x-long", long_value),
                      ResponseHeader::from_static("x-b", "2")},
                     "x-a: 1\r\nx-long: " + long_value + "\r\nx-b: 2\r\n"});
    for (const auto& c : cases) {
        HeadBuffer head;
        append_status_line(head, 200);
        append_response_headers(head, c.headers, false, ResponseFraming::content_length(0));
        EXPECT_EQ(head.view(), "HTTP/1.1 200 OK\r\n" + c.lines + "Content-Length: 0\r\n\r\n")
            << c.name;
    }
}

TEST(HeadBuffer, InlineMoveKeepsBytes) {
    HeadBuffer head;
    head.append("abc");
    HeadBuffer other;
    // other exists already, so this is move assignment, not construction, and the text is still
    // inline, unlike in the heap test above.
    other = std::move(head);
    EXPECT_FALSE(other.on_heap());
    EXPECT_EQ(other.view(), "abc");
    // Exactly the inline room stays inline; one byte more moves.
    HeadBuffer full;
    full.append(std::string(HeadBuffer::kInlineCapacity, 'x'));
    EXPECT_FALSE(full.on_heap());
    full.append("y");
    EXPECT_TRUE(full.on_heap());
    EXPECT_EQ(full.view(), std::string(HeadBuffer::kInlineCapacity, 'x') + "y");
}

// Zero still needs one digit. The width grows at powers of 16: 15 is F, 16 is 10, and 4096, which
// is 16 cubed, is 1000.
TEST(ChunkPrefix, UpperCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(chunk_prefix(0).view(), "0\r\n");
    EXPECT_EQ(chunk_prefix(15).view(), "F\r\n");
    EXPECT_EQ(chunk_prefix(16).view(), "10\r\n");
    EXPECT_EQ(chunk_prefix(255).view(), "FF\r\n");
    EXPECT_EQ(chunk_prefix(4096).view(), "1000\r\n");
    EXPECT_EQ(chunk_prefix(0xABCDEF).view(), "ABCDEF\r\n");
    auto largest = chunk_prefix(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(largest.view(), "FFFFFFFFFFFFFFFF\r\n");
    // 16 hex digits for 64 bits plus the two bytes of the line end.
    EXPECT_EQ(largest.bytes().size(), 18u);
}

// Compares byte counts, not the text, so a lost line end or an added space in one of these
// constants fails here.
TEST(FixedTexts, Lengths) {
    EXPECT_EQ(kContinueResponse.size(), 25u);
    EXPECT_EQ(kH2cSwitchingProtocolsHead.size(), 69u);
    EXPECT_EQ(kSwitchingProtocolsLine.size(), 34u);
    EXPECT_EQ(kConnectionUpgradeLine.size(), 21u);
    EXPECT_EQ(kUpgradeWebsocketLine.size(), 20u);
    EXPECT_EQ(kWebsocketAcceptPrefix.size(), 22u);
}

}  // namespace
}  // namespace velmor::http
