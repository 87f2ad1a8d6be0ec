/*
 * Feeds hand-built HPACK blocks to decode_request_head, decode_trailer_block and
 * parse_header_block_fragment and checks what comes out: a request head, an HTTP answer, a stream
 * reset or a connection error. Many checks go through describe, which flattens a result into one
 * line of text, so a table row is just fields or bytes beside the expected line. decode gives each
 * request a new hpack::Decoder, while the tests about the dynamic table keep their decoder and
 * look at its entries afterwards. Some tests compare addresses as well as text, to tell a copy
 * from a slice of the input or a shared table entry.
 */
#include "h2/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "h2_test_util.hpp"
#include "hpack/huffman.hpp"
#include "hpack/static_table.hpp"

namespace velmor::h2 {
namespace {

using test::block_of;
using test::Fields;
using test::get;
using test::with;

// The order of the parts is fixed and the expected strings depend on it: method, the target parts
// that are set, the headers in brackets with a semicolon after each, then " te" if trailers are
// allowed and " cl=" with the parsed length. A GET with te: trailers reads "GET scheme=https
// path=/ [te=trailers;] te". A failure starts with connection, respond or reset. The connection
// case dereferences the stored error, so such a failure must carry one.
std::string describe(const std::expected<RequestHead, HeadDecodeFailure>& r) {
    if (!r) {
        switch (r.error().kind) {
            case HeadDecodeFailure::Kind::Connection:
                return "connection " + frame::to_string(r.error().code) + " " +
                       r.error().error->to_string();
            case HeadDecodeFailure::Kind::Respond:
                return "respond " + std::to_string(r.error().status);
            case HeadDecodeFailure::Kind::Reset:
                return "reset " + frame::to_string(r.error().code);
        }
    }
    const RequestHead& h = *r;
    std::string s = std::string(h.method.text()) + " ";
    const RequestTarget& t = h.target;
    if (t.extended_connect) {
        s += "ext(" + std::string(t.protocol.view()) + ") ";
    }
    // Set for CONNECT, plain or extended. In a GET the :authority value appears as the host header
    // instead, so the expected lines of such requests have no authority part.
    if (t.authority) {
        s += "authority=" + std::string(t.authority->view()) + " ";
    }
    if (t.scheme) {
        s += "scheme=" + std::string(t.scheme->view()) + " ";
    }
    if (t.path) {
        s += "path=" + std::string(t.path->view()) + " ";
    }
    s += "[";
    for (const RequestHeader& f : h.headers) {
        s += std::string(f.name.text()) + "=" + std::string(f.value.view()) + ";";
    }
    s += "]";
    if (h.trailers_allowed) {
        s += " te";
    }
    if (h.meta.content_length) {
        s += " cl=" + std::to_string(*h.meta.content_length);
    }
    // Checked here so that each accepted head passing through describe has its version tested too,
    // without a place for it in the text.
    EXPECT_EQ(h.version, HttpVersion::Http2);
    return s;
}

// A new decoder per call means an empty dynamic table, so rows cannot influence each other. A
// limit of 0 stands for no configured limit; the decoder's internal bounds still apply.
std::string decode(const Fields& fields, std::uint64_t limit = 0) {
    hpack::Decoder d;
    return describe(decode_request_head(d, Bytes::copy_from(block_of(fields)), limit));
}

// The size tests count with this request at exactly 124 bytes, so changing a field here shifts
// their limits.
const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};

// The extra fields go after the three pseudo-headers. An extra pseudo-header is therefore still in
// a legal position as long as it comes first in `extra`, which lets a row test the field itself
// and not its place.
Fields get_with(Fields extra) {
    Fields f = kGet;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// Broken field rules concern one stream, so they give "reset 1" (PROTOCOL_ERROR) and not a
// connection error. The rows pair what is refused with its nearest accepted neighbour, such as an
// empty path under https and under another scheme.
TEST(DecodeRequestHead, FieldAndPseudoHeaderRules) {
    struct Case {
        const char* name;
        Fields fields;
        std::string expected;
    };
    // Accepted values stay as received: "TraiLers, ," allows trailers but keeps its spelling, and
    // two equal content-length fields both remain while the parsed length is a single 5. The
    // CONNECT rows show two sets of rules. The plain form needs an authority and refuses a path,
    // the extended form needs scheme, path and authority, and a host that differs from :authority,
    // a reset for GET, is kept there beside it.
    const Case cases[] = {
        {"plain GET", kGet, "GET scheme=https path=/ []"},
        {"authority becomes host", get_with({{":authority", "example.com"}}),
         "GET scheme=https path=/ [host=example.com;]"},
        {"authority equal to host ignoring case",
         get_with({{":authority", "Example.COM"}, {"host", "example.com"}}),
         "GET scheme=https path=/ [host=example.com;]"},
        {"authority differs from host",
         get_with({{":authority", "a.example"}, {"host", "b.example"}}), "reset 1"},
        {"second host", get_with({{"host", "a"}, {"host", "a"}}), "reset 1"},
        {"status pseudo-header", get_with({{":status", "200"}}), "reset 1"},
        {"method repeated", get_with({{":method", "GET"}}), "reset 1"},
        {"path after a regular field",
         {{":method", "GET"}, {":scheme", "https"}, {"a", "1"}, {":path", "/"}},
         "reset 1"},
        {"missing method", {{":scheme", "https"}, {":path", "/"}}, "reset 1"},
        {"missing scheme", {{":method", "GET"}, {":path", "/"}}, "reset 1"},
        {"missing path", {{":method", "GET"}, {":scheme", "https"}}, "reset 1"},
        {"protocol without CONNECT", get_with({{":protocol", "websocket"}}), "reset 1"},
        {"https with an empty path",
         {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},
         "reset 1"},
        {"other scheme with an empty path",
         {{":method", "GET"}, {":scheme", "foo"}, {":path", ""}},
         "GET scheme=foo path= []"},
        {"te trailers", get_with({{"te", "trailers"}}),
         "GET scheme=https path=/ [te=trailers;] te"},
        {"te in any case with empty elements", get_with({{"te", "TraiLers, ,"}}),
         "GET scheme=https path=/ [te=TraiLers, ,;] te"},
        {"te gzip", get_with({{"te", "gzip"}}), "reset 1"},
        {"te trailers and gzip", get_with({{"te", "trailers, gzip"}}), "reset 1"},
        {"te empty", get_with({{"te", ""}}), "reset 1"},
        {"content-length repeated equal",
         get_with({{"content-length", "5"}, {"content-length", "5"}}),
         "GET scheme=https path=/ [content-length=5;content-length=5;] cl=5"},
        {"content-length repeated different",
         get_with({{"content-length", "5"}, {"content-length", "6"}}), "reset 1"},
        {"content-length not a number", get_with({{"content-length", "5,5"}}), "reset 1"},
        {"value with a leading blank", get_with({{"a", " x"}}), "reset 1"},
        {"value with a trailing tab", get_with({{"a", "x\t"}}), "reset 1"},
        {"empty value", get_with({{"a", ""}}), "GET scheme=https path=/ [a=;]"},
        {"connection", get_with({{"connection", "close"}}), "reset 1"},
        {"proxy-connection", get_with({{"proxy-connection", "x"}}), "reset 1"},
        {"keep-alive", get_with({{"keep-alive", "x"}}), "reset 1"},
        {"upgrade", get_with({{"upgrade", "h2c"}}), "reset 1"},
        {"transfer-encoding", get_with({{"transfer-encoding", "chunked"}}), "reset 1"},
        {"plain CONNECT",
         {{":method", "CONNECT"}, {":authority", "a:443"}},
         "CONNECT authority=a:443 [host=a:443;]"},
        {"plain CONNECT with a path",
         {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}},
         "reset 1"},
        {"plain CONNECT without authority", {{":method", "CONNECT"}}, "reset 1"},
        {"extended CONNECT",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":path", "/chat"},
          {":authority", "a"},
          {"host", "other"}},
         "CONNECT ext(websocket) authority=a scheme=https path=/chat [host=other;]"},
        {"extended CONNECT without authority",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":path", "/chat"}},
         "reset 1"},
        {"extended CONNECT with an empty https path",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":path", ""},
          {":authority", "a"}},
         "reset 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.fields), c.expected) << c.name;
    }
}

TEST(DecodeRequestHead, KnownHeadersAreClassifiedAndObserved) {
    hpack::Decoder d;
    auto r = decode_request_head(
        d,
        Bytes::copy_from(block_of(get_with({{"x-custom", "1"}, {"x-forwarded-for", "1.2.3.4"}}))),
        0);
    ASSERT_TRUE(r.has_value());
    // Only regular fields are in the list, so the two extras have indexes 0 and 1; the
    // pseudo-headers have gone into the method and the target.
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0].name.known, KnownRequestHeaderName::Unknown);
    EXPECT_EQ(r->headers[1].name.known, KnownRequestHeaderName::XForwardedFor);
    EXPECT_EQ(r->meta.x_forwarded_for, 1u);
}

TEST(DecodeRequestHead, CookieCrumbsAreJoinedWhereTheFirstStood) {
    struct Case {
        const char* name;
        Fields fields;
        std::uint64_t limit;
        std::string expected;
    };
    // The crumbs are split by other fields on purpose: the joined value must take the place of the
    // first crumb, and accept and x-a must keep their order behind it.
    const Fields crumbs = {{"cookie", "sessionid=abc"},
                           {"accept", "*/*"},
                           {"cookie", "csrftoken=xyz"},
                           {"x-a", "1"},
                           {"cookie", "theme=dark"}};
    // kGet is 124 bytes; each crumb counts as received: 6 + value + 32.
    const std::uint64_t received =
        124 + (6 + 13 + 32) + (6 + 3 + 32) + (6 + 13 + 32) + (3 + 1 + 32) + (6 + 10 + 32);
    // The sum above is 351. Joined first, the three crumbs would count 6 + 40 + 32 = 78 bytes
    // instead of 150 and the list only 279, so the 431 at a limit of 350 proves that the size is
    // taken before joining. An empty crumb still gets its separator, which gives "a=1; ; b=2". In
    // the last row the host made from :authority comes after the received fields.
    const Case cases[] = {
        {"three crumbs around other fields", get_with(crumbs), 0,
         "GET scheme=https path=/ "
         "[cookie=sessionid=abc; csrftoken=xyz; theme=dark;accept=*/*;x-a=1;]"},
        {"one cookie stays as it came", get_with({{"a", "1"}, {"cookie", "k=v; l=w"}}), 0,
         "GET scheme=https path=/ [a=1;cookie=k=v; l=w;]"},
        {"an empty crumb", get_with({{"cookie", "a=1"}, {"cookie", ""}, {"cookie", "b=2"}}), 0,
         "GET scheme=https path=/ [cookie=a=1; ; b=2;]"},
        {"other repeated fields stay apart", get_with({{"x-a", "1"}, {"x-a", "2"}}), 0,
         "GET scheme=https path=/ [x-a=1;x-a=2;]"},
        {"the limit counts the crumbs as received", get_with(crumbs), received,
         "GET scheme=https path=/ "
         "[cookie=sessionid=abc; csrftoken=xyz; theme=dark;accept=*/*;x-a=1;]"},
        {"one byte below them", get_with(crumbs), received - 1, "respond 431"},
        {"extended CONNECT",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "http"},
          {":path", "/ws"},
          {":authority", "a"},
          {"cookie", "a=1"},
          {"sec-websocket-version", "13"},
          {"cookie", "b=2"}},
         0,
         "CONNECT ext(websocket) authority=a scheme=http path=/ws "
         "[cookie=a=1; b=2;sec-websocket-version=13;host=a;]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.fields, c.limit), c.expected) << c.name;
    }
}

TEST(DecodeRequestHead, HeaderListSizeLimit) {
    // 7 + 3 + 32 = 42, 7 + 5 + 32 = 44, 5 + 1 + 32 = 38: exactly 124.
    EXPECT_EQ(decode(kGet, 124), "GET scheme=https path=/ []");
    // The longer path makes the list 125 bytes, one over the limit. The same request passes below
    // with limit 0.
    EXPECT_EQ(decode({{":method", "GET"}, {":scheme", "https"}, {":path", "/a"}}, 124),
              "respond 431");
    EXPECT_EQ(decode({{":method", "GET"}, {":scheme", "https"}, {":path", "/a"}}, 0),
              "GET scheme=https path=/a []");
}

TEST(DecodeRequestHead, InternalBoundsWithoutAConfiguredLimit) {
    // kMaxHeaderFields fields pass, one more is the 431 answer.
    Fields fields = kGet;
    // The three pseudo-headers of kGet count towards the bound as well, so fewer than
    // kMaxHeaderFields regular fields are added.
    while (fields.size() < kMaxHeaderFields) {
        fields.emplace_back("a", "b");
    }
    // Both "respond" and "reset" begin with "res", so the prefix rules out either answer without
    // spelling out the long text of an accepted head.
    EXPECT_NE(decode(fields).substr(0, 3), "res");
    fields.emplace_back("a", "b");
    EXPECT_EQ(decode(fields), "respond 431");

    // kMaxDecodedHeaderListSize bytes (name + value + 32 per field) pass, one more does not.
    auto sized = [](std::size_t last_value) {
        Fields f = kGet;  // 124 bytes
        for (int i = 0; i < 63; ++i) {
            f.emplace_back("a", std::string(4000, 'x'));  // 4033 bytes each
        }
        f.emplace_back("a", std::string(last_value, 'x'));
        return f;
    };
    // The rest of the list takes 124 + 63 * 4033 + 33 = 254236 bytes, where 33 is the one-byte
    // name and the overhead of the last field. What remains up to the bound is the longest value
    // that still passes.
    const std::size_t last = kMaxDecodedHeaderListSize - 124 - 63 * 4033 - 33;
    EXPECT_NE(decode(sized(last)).substr(0, 3), "res");
    EXPECT_EQ(decode(sized(last + 1)), "respond 431");

    // A few wire bytes referencing one large table entry over and over expand past
    // kMaxDecodedHeaderListSize; the block is still decoded to its end.
    const std::string value(4000, 'v');
    std::string block = block_of(kGet);
    block.push_back('\x40');  // literal with incremental indexing, new name
    test::append_hpack_string(block, "big");
    test::append_hpack_string(block, value);
    // 3 + 4000 + 32 = 4035 bytes, counted again in the list for each reference although a
    // reference is a single byte on the wire.
    const std::size_t entry = 3 + value.size() + 32;
    const std::size_t repeats =
        kMaxDecodedHeaderListSize / entry;  // the list stays under the bound
    // 0xbe is an indexed field with index 62, the first one after the 61 static entries and so the
    // newest dynamic entry. The literal itself counts once, so with repeats - 2 references the
    // list holds repeats - 1 copies plus the 124 bytes of kGet, which stays below the bound.
    std::string ok = block + std::string(repeats - 2, '\xbe');
    hpack::Decoder d;
    EXPECT_TRUE(decode_request_head(d, Bytes::copy_from(ok), 0).has_value());
    // Here the literal and its references make repeats + 1 copies, which is over the bound. The
    // insertion of z: z behind them shows whether decoding went on: if it stopped at the verdict,
    // the table would no longer match the peer's and later blocks on the connection would decode
    // wrongly.
    std::string over = block + std::string(repeats, '\xbe') + '\x40' + "\x01z\x01z";
    hpack::Decoder e;
    auto r = decode_request_head(e, Bytes::copy_from(over), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HeadDecodeFailure::Kind::Respond);
    EXPECT_EQ(r.error().status, 431);
    // The entries take 4035 and 34 bytes, together 4069, so both fit into a table of 4096 bytes
    // and the second does not evict the first.
    EXPECT_EQ(e.table().live_count(), 2u);  // the insertion after the verdict took effect
}

// The bytes a decoded head keeps, each with the text it must read.
std::vector<std::pair<const Bytes*, std::string>> kept_bytes(const RequestHead& h) {
    // The pointers lead into `h`, so the head must outlive the list. The strings are copies and
    // serve as labels in failure messages.
    std::vector<std::pair<const Bytes*, std::string>> kept;
    auto keep = [&kept](const Bytes& b) { kept.emplace_back(&b, std::string(b.view())); };
    for (const std::optional<Bytes>* part :
         {&h.target.authority, &h.target.scheme, &h.target.path}) {
        if (*part) {
            keep(**part);
        }
    }
    // Added even when empty; the caller has to skip empty values before it compares addresses.
    keep(h.target.protocol);
    keep(h.method.extension);
    for (const RequestHeader& f : h.headers) {
        keep(f.name.other);
        keep(f.value);
    }
    return kept;
}

bool lies_in(const Bytes& b, const std::uint8_t* from, std::size_t size) {
    // Testing the first byte is enough, since a slice of the buffer starts inside it. An empty
    // value has no byte that could lie anywhere and counts as outside.
    return b.size() != 0 && b.data() >= from && b.data() < from + size;
}

// Whether `b` is the text of a static table entry (shared, never copied).
bool is_static_text(const Bytes& b) {
    for (const hpack::StaticEntry& e : hpack::kStaticTable) {
        for (std::string_view text : {e.name, e.value}) {
            // Compares addresses, not characters: a copy that happens to read "http" is not static
            // text and must be counted with the other copies.
            if (!text.empty() && b.view().data() >= text.data() &&
                b.view().data() < text.data() + text.size()) {
                return true;
            }
        }
    }
    return false;
}

// A literal without indexing whose value is Huffman-coded.
std::string huffman_literal(std::string_view name, std::string_view value) {
    // A zero byte announces a literal without indexing whose name follows as a string, so these
    // fields leave the dynamic table alone.
    std::string out(1, '\0');
    test::append_hpack_string(out, name);
    BytesMut code;
    hpack::huffman_encode(
        code, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    out.push_back(static_cast<char>(0x80 | code.size()));  // short enough for one byte
    out.append(code.view());
    return out;
}

TEST(DecodeRequestHead, KeepsNothingOfTheBufferTheBlockCameIn) {
    // A head that runs for long must not keep the connection's read buffer (the block is a
    // slice of it) or the decoder's Huffman scratch alive: what it keeps of them is copied
    // once, into one block of exactly their size.
    struct Case {
        const char* name;
        std::string block;
        std::string expected;
    };
    // The second row is written byte by byte to use static names with literal values. 0x82 and
    // 0x86 are GET and http, 0x04 names :path and 0x01 :authority. For cache-control, index 24
    // does not fit the four-bit prefix, so it is sent as 0x0f (15) followed by 9; 0x0c is the
    // value's length, 12.
    const Case cases[] = {
        {"plain literals",
         block_of(with(get("/a?b=c"), {{"x-one", "1"}, {"user-agent", "curl/8"}})),
         "GET scheme=http path=/a?b=c [x-one=1;user-agent=curl/8;host=a;]"},
        {"values after static names",
         std::string("\x82\x86") + "\x04\x02/p" + "\x01\x04host" + "\x0f\x09" + "\x0cmax-age=3600",
         "GET scheme=http path=/p [cache-control=max-age=3600;host=host;]"},
        {"Huffman-coded values",
         block_of(get("/h")) + huffman_literal("x-huff", "www.example.com") +
             huffman_literal("x-huff2", "no-cache"),
         "GET scheme=http path=/h [x-huff=www.example.com;x-huff2=no-cache;host=a;]"},
        {"an extension method",
         block_of({{":method", "PURGE"}, {":scheme", "http"}, {":path", "/x"}}),
         "PURGE scheme=http path=/x []"},
        {"extended CONNECT",
         block_of({{":method", "CONNECT"},
                   {":protocol", "websocket"},
                   {":scheme", "http"},
                   {":path", "/ws"},
                   {":authority", "a"},
                   {"sec-websocket-protocol", "chat, superchat"}}),
         "CONNECT ext(websocket) authority=a scheme=http path=/ws "
         "[sec-websocket-protocol=chat, superchat;host=a;]"},
    };
    for (const Case& c : cases) {
        // The block in the middle of a read buffer, as a single HEADERS frame leaves it.
        BytesMut buffer(16 * 1024);
        buffer.append(std::string(5000, 'p'));
        buffer.append(c.block);
        buffer.append(std::string(5000, 'q'));
        // `read` lives until the end of the loop body. Were it released earlier, a copy could be
        // allocated at the same address and look like a slice of the buffer.
        Bytes read = buffer.split();
        hpack::Decoder d;
        auto r = decode_request_head(d, read.slice(5000, c.block.size()), 0);
        // Has to be fatal, because kept_bytes dereferences the result on the next line.
        ASSERT_EQ(describe(r), c.expected) << c.name;
        const auto kept = kept_bytes(*r);
        const std::uint8_t* lowest = nullptr;
        const std::uint8_t* highest = nullptr;
        std::size_t total = 0;
        for (const auto& [bytes, text] : kept) {
            EXPECT_FALSE(lies_in(*bytes, read.data(), read.size())) << c.name << ": " << text;
            if (!bytes->empty() && !is_static_text(*bytes)) {
                lowest = lowest == nullptr ? bytes->data() : std::min(lowest, bytes->data());
                highest = std::max(highest, bytes->data() + bytes->size());
                total += bytes->size();
            }
        }
        // The copies sit side by side in one block: their span is their sum (the host field
        // shares :authority's copy, counted once).
        ASSERT_NE(lowest, nullptr) << c.name;
        // Copies in separate allocations would leave gaps and make the span larger than the sum.
        // The sum may be the larger one: for extended CONNECT the authority "a" is added both from
        // the target and from the host header, while the span contains it once.
        EXPECT_GE(total, static_cast<std::size_t>(highest - lowest)) << c.name;
    }
}

TEST(DecodeRequestHead, JoinedCookieKeepsNothingOfTheBlockOrTheTable) {
    // Crumbs from the dynamic table (a second request repeats the first one's), Huffman-coded
    // and plain, in the middle of a read buffer: the joined value is a copy of its own.
    hpack::Decoder d;
    std::string first = block_of(get_with({{"cookie", "sid=1"}}), false);
    // Two bytes before the name stands the byte that selects the representation, followed by the
    // name's length. Setting it to 0x40 makes the decoder add cookie: sid=1 to its table. The
    // search needs the name as plain text in the block.
    first[first.find("cookie") - 2] = '\x40';  // with incremental indexing
    // The same decoder is used for both requests, since the second one refers to the entry this
    // one leaves behind.
    ASSERT_TRUE(decode_request_head(d, Bytes::copy_from(first), 0).has_value());
    // One crumb from each source: 0xbe is the table entry sid=1, then a Huffman-coded literal,
    // then a plain one. The result must not depend on how a crumb was sent.
    const std::string block = block_of(kGet) + "\xbe" + huffman_literal("cookie", "lang=fr") +
                              block_of({{"cookie", "theme=dark"}});
    BytesMut buffer(16 * 1024);
    buffer.append(std::string(5000, 'p'));
    buffer.append(block);
    buffer.append(std::string(5000, 'q'));
    Bytes read = buffer.split();
    auto r = decode_request_head(d, read.slice(5000, block.size()), 0);
    ASSERT_EQ(describe(r), "GET scheme=https path=/ [cookie=sid=1; lang=fr; theme=dark;]");
    EXPECT_FALSE(lies_in(r->headers[0].value, read.data(), read.size()));
    // Joining must not write into the entry or add the joined value as a new one, or the table
    // would differ from the peer's.
    EXPECT_EQ(d.table().live_count(), 1u);  // the table holds the entry, unchanged
}

TEST(DecodeRequestHead, RepeatedReferencesShareTheirTableEntry) {
    // A thousand one-byte references to one entry cost the head a field each, never a copy
    // of the entry, and the field that added the entry shares it too.
    std::string block = block_of(get("/"));
    block.push_back('\x40');
    test::append_hpack_string(block, "x-ref");
    test::append_hpack_string(block, std::string(27, 'v'));
    block += std::string(1000, '\xbe');
    hpack::Decoder d;
    auto r = decode_request_head(d, Bytes::copy_from(block), 0);
    ASSERT_TRUE(r.has_value()) << describe(r);
    // One field from the literal, 1000 from the references and the host at the end.
    ASSERT_EQ(r->headers.size(), 1002u);  // with host from :authority
    const hpack::Header* entry = d.table().get(0);
    ASSERT_NE(entry, nullptr);
    // Stops before index 1001, the host field, which does not come from this entry. Equal
    // addresses prove sharing; equal text alone would also hold for copies.
    for (std::size_t i = 0; i < 1001; ++i) {
        EXPECT_EQ(r->headers[i].name.other.data(), entry->name.data()) << i;
        EXPECT_EQ(r->headers[i].value.data(), entry->value.data()) << i;
        EXPECT_EQ(r->headers[i].value, std::string(27, 'v')) << i;
    }
}

// The HPACK table belongs to the whole connection, so a block that cannot be decoded ends the
// connection with code 9 (COMPRESSION_ERROR) rather than one stream.
TEST(DecodeRequestHead, HpackFailuresAreConnectionErrors) {
    struct Case {
        const char* name;
        std::string block;
        const char* expected;
    };
    const std::string get = block_of(kGet);
    // The truncated string promises five bytes and brings two. It needs an explicit length because
    // it starts with a zero byte, and it is split because "\x05ab" would read as one long hex
    // escape. Size updates are legal only ahead of the first field: 0x20 sets the table to 0, and
    // 3f e1 1f sets it to 31 + 97 + 31 * 128 = 4096. In the last row the later decode error must
    // win over the reset already decided.
    const Case cases[] = {
        {"truncated string",
         get + std::string("\x00\x05"
                           "ab",
                           4),
         "connection 9 incomplete HPACK header block"},
        {"index 0", get + "\x80", "connection 9 HPACK decode error: InvalidTableIndex"},
        {"late size update", get + "\x20",
         "connection 9 HPACK decode error: InvalidMaxDynamicSize"},
        {"two size updates first", "\x20\x3f\xe1\x1f" + get, "GET scheme=https path=/ []"},
        {"decode error after a reset verdict", get + block_of({{":status", "200"}}) + "\x80",
         "connection 9 HPACK decode error: InvalidTableIndex"},
    };
    for (const Case& c : cases) {
        // A decoder per row keeps a failure or a size update from reaching the next row.
        hpack::Decoder d;
        EXPECT_EQ(describe(decode_request_head(d, Bytes::copy_from(c.block), 0)), c.expected)
            << c.name;
    }
}

TEST(DecodeTrailerBlock, PseudoHeadersAreResets) {
    auto trailers = [](const std::string& block) {
        hpack::Decoder d;
        auto r = decode_trailer_block(d, Bytes::copy_from(block));
        if (r) {
            return std::string("ok");
        }
        return std::string(r.error().kind == HeadDecodeFailure::Kind::Reset ? "reset "
                                                                            : "connection ") +
               frame::to_string(r.error().code);
    };
    // Trailers are held to fewer rules than a head: here blanks around a value and a connection
    // field pass, both of which reset a request.
    EXPECT_EQ(trailers(block_of({{"x-checksum", " any value "}, {"connection", "x"}})), "ok");
    EXPECT_EQ(trailers(block_of({{"a", "1"}, {":path", "/"}})), "reset 1");
    // 0x88 is the static entry :status 200, so a pseudo-header sent as an index is caught like a
    // literal one. The next line sends index 0, which is a decoding failure and therefore a
    // connection error.
    EXPECT_EQ(trailers("\x88"), "reset 1");
    EXPECT_EQ(trailers("\x80"), "connection 9");
    EXPECT_EQ(trailers(""), "ok");
}

TEST(ParseHeaderBlockFragment, PriorityAndPadding) {
    frame::Frame f;
    // With the priority flag the payload starts with a four-byte stream dependency and a weight
    // byte. Those are all five bytes here, so the fragment left over is empty, which is accepted.
    f.header = frame::FrameHeader{5, 1, static_cast<std::uint8_t>(frame::FrameType::HEADERS),
                                  frame::flags::kPriority};
    f.payload = Bytes::copy_from(std::string("\x00\x00\x00\x03\x10", 5));
    auto r = parse_header_block_fragment(f);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->fragment.empty());
    EXPECT_EQ(r->stream_dependency, 3u);

    // The frame length stays 5. The first byte now announces five bytes of padding, but only four
    // follow it, so the frame is refused as a whole.
    f.header.flags = frame::flags::kPadded;
    f.payload =
        Bytes::copy_from(std::string("\x05"
                                     "abcd",
                                     5));
    r = parse_header_block_fragment(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "HEADERS frame padding exceeded payload length");
}

}  // namespace
}  // namespace velmor::h2
