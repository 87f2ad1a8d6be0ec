/*
 * Checks how request header names are classified, what the header metadata collects, and how a
 * method is parsed. Fields are fed to a RequestHeaderMeta one at a time through
 * observe_known_header, as the known name, the value and the field's index in the header list.
 * What it finds accumulates in that object, so the order of calls inside a test matters.
 * Subprotocols take two passes: they are counted as the fields arrive, then listed from the
 * RequestHead.
 */
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

using K = KnownRequestHeaderName;

TEST(KnownRequestHeaderName, ClassifiesExactLowerCaseNames) {
    EXPECT_EQ(classify_request_header_name("host"), K::Host);
    EXPECT_EQ(classify_request_header_name("te"), K::Te);
    EXPECT_EQ(classify_request_header_name("sec-websocket-extensions"), K::SecWebSocketExtensions);
    EXPECT_EQ(classify_request_header_name("x-forwarded-port"), K::XForwardedPort);
    EXPECT_EQ(classify_request_header_name("sec-websocket-key"), K::SecWebSocketKey);
    // Near misses must stay Unknown: another case, one letter more, a bare prefix and the empty
    // text. Only a whole, exact match counts.
    for (const char* other : {"Host", "hosts", "x-forwarded", "", "x-forwarded-hostx"}) {
        EXPECT_EQ(classify_request_header_name(other), K::Unknown) << other;
    }
    // The round trip covers enumerator values 0 to 19, so a name added after them goes untested
    // until this bound grows.
    for (int i = 0; i < 20; ++i) {
        auto k = static_cast<K>(i);
        EXPECT_EQ(classify_request_header_name(known_header_text(k)), k);
    }
}

Bytes b(std::string_view s) {
    return Bytes::copy_from(s);
}

TEST(RequestHeaderMeta, ForwardingIndexesKeepTheLastOccurrence) {
    RequestHeaderMeta m;
    m.observe_known_header(K::XForwardedFor, b("1.2.3.4"), 2);
    m.observe_known_header(K::XForwardedFor, b("5.6.7.8"), 5);
    EXPECT_EQ(m.x_forwarded_for, 5u);
}

TEST(RequestHeaderMeta, WebSocketVersionAndKey) {
    RequestHeaderMeta m;
    // None of these is exactly "13": a trailing space, a leading zero or a list leaves the flag
    // unset. The plain 13 below sets it, and the later 8 does not clear it.
    for (const char* v : {"13 ", "013", "8, 13"}) {
        m.observe_known_header(K::SecWebSocketVersion, b(v), 0);
    }
    EXPECT_FALSE(m.websocket_version_13);
    m.observe_known_header(K::SecWebSocketVersion, b("13"), 0);
    m.observe_known_header(K::SecWebSocketVersion, b("8"), 0);
    EXPECT_TRUE(m.websocket_version_13);

    RequestHeaderMeta k;
    k.observe_known_header(K::SecWebSocketKey, b("dGhlIHNhbXBsZSBub25jZQ=x"), 0);   // bad shape
    k.observe_known_header(K::SecWebSocketKey, b("dGhlIHNhbXBsZS-ub25jZQ=="), 0);   // "-" inside
    k.observe_known_header(K::SecWebSocketKey, b("dGhlIHNhbXBsZSBub25jZQ==="), 0);  // 25 bytes
    EXPECT_FALSE(k.websocket_key.has_value());
    k.observe_known_header(K::SecWebSocketKey, b("dGhlIHNhbXBsZSBub25jZQ=="), 0);
    EXPECT_TRUE(k.websocket_key.has_value());
    // Malformed keys before the first good one make no duplicate; after a good one, even a
    // malformed field does.
    EXPECT_FALSE(k.duplicate_websocket_key);
    k.observe_known_header(K::SecWebSocketKey, b("junk"), 0);
    EXPECT_TRUE(k.duplicate_websocket_key);
}

TEST(RequestHeaderMeta, SubprotocolsAndDeflateOffer) {
    // The items are counted as the fields come, and listed from the fields on demand.
    RequestHead head;
    // Empty items are skipped and the non-ASCII value yields none, so the five values count 2 + 0
    // + 1 + 0 + 0 = 3.
    const std::vector<std::string_view> values = {"chat, , superchat", "\xff\xfe", "v2", " ,\t,",
                                                  ""};
    for (std::string_view value : values) {
        head.meta.observe_known_header(K::SecWebSocketProtocol, b(value), head.headers.size());
        head.headers.push_back({{K::SecWebSocketProtocol, {}}, b(value)});
        head.headers.push_back({{K::Unknown, b("x-other")}, b("not, these")});
    }
    EXPECT_EQ(head.meta.subprotocol_count, 3u);
    EXPECT_EQ(head.meta.subprotocol_bytes, 4u + 9u + 2u);
    const std::vector<Bytes> items = requested_subprotocols(head);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], std::string_view("chat"));
    EXPECT_EQ(items[1], std::string_view("superchat"));
    EXPECT_EQ(items[2], std::string_view("v2"));
    // Slices of the field values, not copies.
    EXPECT_EQ(items[1].data(), head.headers[0].value.data() + 8);

    // Thousands of items are counted without being kept.
    RequestHeaderMeta many;
    // The trailing comma leaves an empty last item, which is not counted: 3000 items of 2 bytes.
    std::string list;
    for (int i = 0; i < 3000; ++i) {
        list += "ab,";
    }
    many.observe_known_header(K::SecWebSocketProtocol, b(list), 0);
    EXPECT_EQ(many.subprotocol_count, 3000u);
    EXPECT_EQ(many.subprotocol_bytes, 6000u);

    RequestHeaderMeta d;
    // Neither a longer name nor a parameter of another extension is an offer; the name must be an
    // item's own, whatever its letter case.
    d.observe_known_header(K::SecWebSocketExtensions,
                           b("permessage-deflate-x, x; permessage-deflate"), 0);
    EXPECT_FALSE(d.permessage_deflate_offered);
    d.observe_known_header(K::SecWebSocketExtensions,
                           b("foo, Permessage-Deflate ; client_max_window_bits"), 0);
    EXPECT_TRUE(d.permessage_deflate_offered);
}

TEST(RequestMethod, StandardNamesAreCaseSensitive) {
    EXPECT_EQ(RequestMethod::parse(b("GET"))->kind, MethodKind::Get);
    auto ext = RequestMethod::parse(b("get"));
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->kind, MethodKind::Extension);
    EXPECT_EQ(ext->text(), "get");
    EXPECT_FALSE(RequestMethod::parse(b("")).has_value());
    EXPECT_FALSE(RequestMethod::parse(b("GE T")).has_value());
    EXPECT_EQ(RequestMethod::parse(b("PATCH"))->text(), "PATCH");
}

}  // namespace
}  // namespace velmor
