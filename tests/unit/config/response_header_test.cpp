#include <gtest/gtest.h>

#include "config/server_config.hpp"

namespace velmor {
namespace {

TEST(ProxyProtocolMode, ExactTexts) {
    EXPECT_EQ(parse_proxy_protocol("off").value(), ProxyProtocolMode::Off);
    EXPECT_EQ(parse_proxy_protocol("v1").value(), ProxyProtocolMode::V1);
    EXPECT_EQ(parse_proxy_protocol("v2").value(), ProxyProtocolMode::V2);
    struct Case {
        const char* text;
        const char* message;
    } bad[] = {
        {"V1", "invalid proxy_protocol mode: \"V1\""},
        {"", "invalid proxy_protocol mode: \"\""},
        {" v1", "invalid proxy_protocol mode: \" v1\""},
        {"off\n", "invalid proxy_protocol mode: \"off\\n\""},
    };
    for (const auto& c : bad) {
        auto m = parse_proxy_protocol(c.text);
        ASSERT_FALSE(m.has_value()) << c.text;
        EXPECT_EQ(m.error().to_string(), c.message);
    }
}

TEST(ResponseHeaderEntry, Accepted) {
    struct Case {
        const char* entry;
        const char* name;
        const char* value;
    } cases[] = {
        {"x-a:  b: c  ", "x-a", "b: c"},
        {"x-frame-options: DENY", "x-frame-options", "DENY"},
        {"x-empty:", "x-empty", ""},
        {"x-tab: a\tb", "x-tab", "a\tb"},
        {"!#$%&'*+-.^_`|~09az:v", "!#$%&'*+-.^_`|~09az", "v"},
        // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are White_Space; U+200B is not.
        {"\xe3\x80\x80x-u\xc2\xa0: \xc2\xa0v\xe3\x80\x80", "x-u", "v"},
        {"x-z: \xe2\x80\x8bv", "x-z", "\xe2\x80\x8bv"},
        {"x-utf8: caf\xc3\xa9", "x-utf8", "caf\xc3\xa9"},
        {"\x0bx-vt:\x0c v \x85", "x-vt", "v \x85"},  // a lone 0x85 byte is not U+0085
        {"x-nel: v\xc2\x85", "x-nel", "v"},
    };
    for (const auto& c : cases) {
        auto h = parse_response_header_entry(c.entry);
        ASSERT_TRUE(h.has_value()) << c.entry << ": " << h.error().to_string();
        EXPECT_EQ(h->name.view(), c.name);
        EXPECT_EQ(h->value.view(), c.value);
    }
}

TEST(ResponseHeaderEntry, Refused) {
    struct Case {
        const char* entry;
        ConfigErrorKind kind;
        const char* message;
    } cases[] = {
        {"X-Frame-Options: DENY", ConfigErrorKind::InvalidResponseHeaderName,
         "invalid response header name: \"X-Frame-Options\""},
        {"no colon", ConfigErrorKind::MalformedResponseHeader,
         "invalid response header \"no colon\": expected 'name: value'"},
        {": v", ConfigErrorKind::InvalidResponseHeaderName, "invalid response header name: \"\""},
        {"  : v", ConfigErrorKind::InvalidResponseHeaderName, "invalid response header name: \"\""},
        {"x a: v", ConfigErrorKind::InvalidResponseHeaderName,
         "invalid response header name: \"x a\""},
        {"x\"a: v", ConfigErrorKind::InvalidResponseHeaderName,
         "invalid response header name: \"x\\\"a\""},
        {"x-a: a\x01", ConfigErrorKind::InvalidResponseHeaderValue,
         "invalid response header value for \"x-a\""},
        {"x-a: a\nb", ConfigErrorKind::InvalidResponseHeaderValue,
         "invalid response header value for \"x-a\""},
        {"x-a: a\x7f", ConfigErrorKind::InvalidResponseHeaderValue,
         "invalid response header value for \"x-a\""},
    };
    for (const auto& c : cases) {
        auto h = parse_response_header_entry(c.entry);
        ASSERT_FALSE(h.has_value()) << c.entry;
        EXPECT_EQ(h.error().kind, c.kind) << c.entry;
        EXPECT_EQ(h.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace velmor
