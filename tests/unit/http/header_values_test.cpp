/*
 * Checks the header-value parsers on literal inputs, with no state shared between tests. Values go
 * in as text or, through as_bytes, as raw bytes, and come back as exact tokens, numbers or flags,
 * so the cases show which odd values are accepted and which are refused. The last test is the one
 * where the order of calls matters, since each chunk adds to the total by which the next is
 * judged.
 */
#include "http/header_values.hpp"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(LastCsvToken, QuotesAndEscapes) {
    EXPECT_EQ(last_csv_token("a, b , c"), "c");
    EXPECT_EQ(last_csv_token("a, \"b, c\""), "\"b, c\"");
    // The escaped quote does not close the string, so the comma after it is still quoted text and
    // splits nothing.
    EXPECT_EQ(last_csv_token("a, \"b\\\", c\""), "\"b\\\", c\"");
    // A quote that is never closed runs to the end of the value.
    EXPECT_EQ(last_csv_token("a, \"b, c"), "\"b, c");
    // A trailing comma leaves an empty last token; the result does not fall back to "b".
    EXPECT_EQ(last_csv_token("a, b,"), "");
    EXPECT_EQ(last_csv_token("single"), "single");
}

TEST(NormalizeForwardedValue, StripsEveryOuterQuote) {
    EXPECT_EQ(normalize_forwarded_value("  \"\"[::1]:80\"\"  "), "[::1]:80");
    EXPECT_EQ(normalize_forwarded_value("\"\""), "");
    EXPECT_EQ(normalize_forwarded_value("a\\b"), "a\\b");
}

TEST(ParseHostPort, Table) {
    struct Case {
        const char* in;
        bool valid;
        const char* host;
        int port;  // -1: none
    } cases[] = {
        {"app.example:8080", true, "app.example", 8080},
        {"app.example", true, "app.example", -1},
        {"[::1]:443", true, "::1", 443},
        {"[::1]", true, "::1", -1},
        {"::1", true, "::1", -1},
        {"[::1]x", false},
        {"[]", false},
        {"[::1", false},
        {":80", false},
        {"app.example:", false},
        {"app.example:080", true, "app.example", 80},
        {"app.example:65536", false},
        {"app.example:+80", false},
        {"a:00000000000000000", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = parse_host_port(c.in);
        ASSERT_EQ(r.has_value(), c.valid) << c.in;
        // Refused rows leave out host and port, which are then null and 0, so both are read for
        // valid rows only.
        if (c.valid) {
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->port ? int(*r->port) : -1, c.port) << c.in;
        }
    }
}

TEST(HeaderTokens, TrailersChunkedConnection) {
    EXPECT_TRUE(header_contains_token(as_bytes("gzip, Trailers")));
    EXPECT_FALSE(header_contains_token(as_bytes("trailers;q=1")));
    EXPECT_FALSE(header_contains_token(as_bytes("")));
    EXPECT_TRUE(header_is_single_token(as_bytes("  chunked ")));
    // The empty element after the comma is not counted, while a repeated "chunked" below counts as
    // a second token.
    EXPECT_TRUE(header_is_single_token(as_bytes("chunked,")));
    EXPECT_TRUE(header_is_single_token(as_bytes("CHUNKED")));
    EXPECT_FALSE(header_is_single_token(as_bytes("gzip, chunked")));
    EXPECT_FALSE(header_is_single_token(as_bytes("chunked, chunked")));
    auto t = parse_connection_header_tokens(as_bytes("keep-alive, Upgrade"));
    EXPECT_TRUE(t.upgrade);
    EXPECT_FALSE(t.close);
    EXPECT_FALSE(t.http2_settings);
    t = parse_connection_header_tokens(as_bytes("Upgrade, HTTP2-Settings"));
    EXPECT_TRUE(t.upgrade && t.http2_settings && !t.close);
}

TEST(ContentLength, Table) {
    EXPECT_EQ(parse_content_length_header(as_bytes("0")), 0u);
    EXPECT_EQ(parse_content_length_header(as_bytes("007")), 7u);
    EXPECT_EQ(parse_content_length_header(as_bytes(" 42\t")), 42u);
    // The largest 64-bit value still parses; the first bad value below is one more and must be
    // refused, not wrapped to 0.
    EXPECT_EQ(parse_content_length_header(as_bytes("18446744073709551615")), UINT64_MAX);
    for (const char* bad : {"18446744073709551616", "+5", "-0", "0x10", "5, 5", "", "  ",
                            "000000000000000000001", "1 2"}) {
        EXPECT_FALSE(parse_content_length_header(as_bytes(bad)).has_value()) << bad;
    }
}

TEST(RequestBodyState, LimitIsJudgedBeforeTheDeclaredLength) {
    RequestBodyState a{5, 10};
    EXPECT_EQ(a.record_chunk(5), RequestBodyVerdict::Ok);
    EXPECT_EQ(a.record_chunk(1), RequestBodyVerdict::ExceedsDeclaredLength);
    // Declared 5, limit 4: a chunk of 5 matches the declared length, yet the limit refuses it, and
    // the counter still receives the 5 bytes.
    RequestBodyState b{5, 4};
    b.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    EXPECT_EQ(b.record_chunk(5), RequestBodyVerdict::ExceedsLimit);
    EXPECT_EQ(b.counter->load(), 5u);
    RequestBodyState c{};
    // Adding 10 here would wrap to 8; the total stops at the maximum instead.
    c.received = UINT64_MAX - 1;
    EXPECT_EQ(c.record_chunk(10), RequestBodyVerdict::Ok);
    EXPECT_EQ(c.received, UINT64_MAX);
}

}  // namespace
}  // namespace velmor
