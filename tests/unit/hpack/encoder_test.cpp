/*
 * Compares the bytes that HeaderEncodeState writes for a header block, as hex text, with values
 * worked out by hand, and then checks that a Decoder fed the same blocks keeps an equal table. One
 * HeaderEncodeState stands for one connection: its dynamic table and pending size updates carry
 * over from block to block. The order of encode calls inside a test therefore matters, and the
 * table-driven tests build a new state for each case.
 */
#include "hpack/encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hpack/decoder.hpp"
#include "hpack_test_util.hpp"

namespace velmor::hpack {
namespace {

using test::hex;
using test::unhex;

ResponseHeader field(std::string_view name, std::string_view value) {
    return ResponseHeader{PayloadBytes(Bytes::copy_from(name)),
                          PayloadBytes(Bytes::copy_from(value))};
}

// Folds success and failure into one string, so a case can expect either with the same EXPECT_EQ;
// the "error " prefix cannot be mistaken for hex.
std::string encode(HeaderEncodeState& s, std::optional<std::uint16_t> status,
                   const std::vector<ResponseHeader>& headers) {
    Result<Bytes> block = s.encode_header_block(status, headers);
    return block ? hex(block->view()) : "error " + block.error().to_string();
}

TEST(HpackEncoder, StatusLine) {
    struct Case {
        std::uint16_t status;
        const char* expected;
    };
    // The first seven statuses have static entries 8 to 14, so one byte 0x80 | index is enough:
    // 200 gives 88. Others are literals under name index 8 (08). For 201 the Huffman code takes 15
    // bits, so two bytes (82 1003) beat three; 307 needs 17 bits, which is three bytes and no
    // gain, so it stays plain.
    for (const Case& c : {Case{200, "88"}, Case{204, "89"}, Case{206, "8a"}, Case{304, "8b"},
                          Case{400, "8c"}, Case{404, "8d"}, Case{500, "8e"}, Case{201, "08821003"},
                          Case{307, "0803333037"}, Case{100, "08820801"}, Case{999, "0803393939"},
                          Case{99, "error response status must be a three-digit code"},
                          Case{1000, "error response status must be a three-digit code"}}) {
        HeaderEncodeState s;
        EXPECT_EQ(encode(s, c.status, {}), c.expected) << c.status;
    }
    HeaderEncodeState s;
    EXPECT_EQ(encode(s, std::nullopt, {}), "");
}

TEST(HpackEncoder, FieldRepresentations) {
    struct Case {
        const char* name;
        std::vector<ResponseHeader> headers;
        const char* expected;
    };
    const std::string big(3073 - 32 - 1, 'v');  // with name "x": 3073 bytes
    // The first byte shows the chosen form: 0x80 | index for a full match, 0x40 for a literal that
    // enters the table, 0x10 for never indexed, 0x00 for not indexed. An index too big for its
    // prefix spills over: set-cookie is 55 = 15 + 40, hence 1f 28. "abc" takes 16 Huffman bits and
    // saves a byte, while "ab" takes 11 and saves none.
    const Case cases[] = {
        {"static full match", {field("accept-encoding", "gzip, deflate")}, "90"},
        {"empty set-cookie matches entry 55", {field("set-cookie", "")}, "b7"},
        {"set-cookie never indexed", {field("set-cookie", "a=b")}, "1f2803613d62"},
        {"content-length without indexing", {field("content-length", "12")}, "0f0d023132"},
        {"two-byte value stays plain",
         {field("x", "ab")},
         "4001780261"
         "62"},
        {"abc is Huffman-coded",
         {field("x", "abc")},
         "40017882"
         "1c64"},
        {"content-type indexed by name",
         {field("content-type", "text/html")},
         "5f8749"
         "7ca589d34d1f"},
        {"3073-byte entry not indexed", {field("x", big)}, nullptr},
        {"literal name", {field("x-custom", "1")}, "4086f2b12d424f4f0131"},
    };
    for (const Case& c : cases) {
        HeaderEncodeState s;
        const std::string got = encode(s, std::nullopt, c.headers);
        if (c.expected != nullptr) {
            EXPECT_EQ(got, c.expected) << c.name;
        } else {
            EXPECT_EQ(got.substr(0, 2), "00") << c.name;  // without indexing, literal name
            EXPECT_EQ(s.table().live_count(), 0u) << c.name;
        }
    }
}

TEST(HpackEncoder, RepeatedFieldUsesTheDynamicTable) {
    HeaderEncodeState s;
    const std::vector<ResponseHeader> h = {field("content-type", "text/html")};
    // 5f is 0x40 | 31, a literal under the static name content-type that also enters the dynamic
    // table as index 62. The next block can then send the whole field as be, which is 0x80 | 62.
    EXPECT_EQ(encode(s, 200, h).substr(0, 4), "885f");
    EXPECT_EQ(encode(s, 200, h), "88be");
    // A different value of the same name refers to the dynamic name (the static one wins).
    EXPECT_EQ(encode(s, std::nullopt, {field("content-type", "text/plain")}).substr(0, 2), "5f");
    EXPECT_EQ(encode(s, std::nullopt, {field("x-a", "1"), field("x-a", "2")}).substr(0, 2), "40");
    // The second x-a reuses the name of the newest x-a entry (index 62).
    const std::string both = encode(s, std::nullopt, {field("x-a", "3")});
    EXPECT_EQ(both.substr(0, 2), "7e");
}

TEST(HpackEncoder, TableSizeUpdates) {
    struct Case {
        const char* name;
        std::vector<std::size_t> peer_sizes;
        const char* prefix;  // the block's first bytes
    };
    // A size update is 001 plus a 5-bit prefix integer: 1024 gives 3f, then 1024 - 31 = 993 as e1
    // 07. When the size drops and partly recovers before a block, the lowest size is written first
    // and the final one after it.
    const Case cases[] = {
        {"size 0", {0}, "2088"},
        {"1024 then 2048", {1024, 2048}, "3fe1073fe10f88"},
        {"1024 then back to 4096", {1024, 4096}, "88"},
        {"above the cap is the cap", {65536}, "88"},
        // The cap is the announced size: coming back to it announces nothing.
        {"2048 then above the cap", {2048, 1u << 20}, "88"},
        {"above the cap then 2048", {1u << 20, 2048}, "3fe10f88"},
    };
    for (const Case& c : cases) {
        HeaderEncodeState s;
        for (std::size_t size : c.peer_sizes) {
            s.update_max_size(size);
        }
        EXPECT_EQ(encode(s, 200, {}), c.prefix) << c.name;
        // An update is announced once, so the second block must hold nothing but the status.
        EXPECT_EQ(encode(s, 200, {}), "88") << c.name << " (second block)";
        EXPECT_LE(s.table().max_size(), kEncoderMaxTableSize);
    }
    // With a table size of 0 nothing is indexed.
    HeaderEncodeState zero;
    zero.update_max_size(0);
    EXPECT_EQ(encode(zero, std::nullopt, {field("x", "y")}),
              "20"
              "0001780179");
    EXPECT_EQ(zero.table().live_count(), 0u);
}

TEST(HpackEncoder, FailedBlockKeepsPendingSizeUpdates) {
    HeaderEncodeState s;
    s.update_max_size(100);
    // The failed call returns no bytes, so the peer has not yet heard of size 100. The next good
    // block must still open with it: 3f 45, since 100 - 31 = 69.
    EXPECT_EQ(encode(s, 42, {}), "error response status must be a three-digit code");
    EXPECT_EQ(encode(s, 200, {}), "3f4588");
}

TEST(HpackEncoder, PeerDecoderFollowsEveryBlock) {
    // The peer's decoder sees the same table after each block, through evictions and size
    // changes; values repeat so that dynamic matches happen.
    HeaderEncodeState s;
    Decoder peer;
    for (int i = 0; i < 300; ++i) {
        // Resizes at blocks 25, 75 and so on up to 275, to 175, 525, up to 1925 bytes; the first
        // one cuts the table sharply and forces evictions.
        if (i % 50 == 25) {
            s.update_max_size(static_cast<std::size_t>(i * 7 % 4097));
        }
        std::vector<ResponseHeader> headers;
        std::vector<std::string> expected = {":status: 200"};
        for (int j = 0; j < 4; ++j) {
            const std::string name = "x-h" + std::to_string((i + j) % 7);
            const std::string value =
                std::string(static_cast<std::size_t>((i * j) % 90), 'q') + std::to_string(i % 11);
            headers.push_back(field(name, value));
            expected.push_back(name + ": " + value);
        }
        Result<Bytes> block = s.encode_header_block(200, headers);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(test::decode(peer, block->view()), expected) << "block " << i;
        // Equal sizes show a drift between the two tables in the block where it starts, even if
        // the decoded fields still agree.
        EXPECT_EQ(peer.table().size(), s.table().size()) << "block " << i;
    }
}

}  // namespace
}  // namespace velmor::hpack
