// RFC 7541 Appendix C as tests.

#include <gtest/gtest.h>

#include "hpack/decoder.hpp"
#include "hpack/encoder.hpp"
#include "hpack/huffman.hpp"
#include "hpack_test_util.hpp"
#include "http/header_values.hpp"

namespace velmor::hpack {
namespace {

using test::decode;
using test::hex;
using test::table_entries;
using test::unhex;

// C.1: integers, encoded and decoded.
TEST(Rfc7541Examples, C1Integers) {
    struct Case {
        std::uint32_t value;
        unsigned prefix;
        const char* wire;
    };
    // 10 fits below the 5-bit limit of 31 and takes one byte. 1337 fills the prefix with 1f and
    // leaves 1306, sent seven bits at a time, low bits first: 1306 % 128 = 26 gives 9a with the
    // continuation bit, and 1306 / 128 = 10 gives 0a.
    for (const Case& c : {Case{10, 5, "0a"}, Case{1337, 5, "1f9a0a"}, Case{42, 8, "2a"}}) {
        BytesMut out;
        encode_int(out, c.value, c.prefix, 0);
        EXPECT_EQ(hex(out.view()), c.wire) << c.value;
        Bytes in = Bytes::copy_from(unhex(c.wire));
        // HPACK's own integers have prefixes of 4 to 7 bits, so the 8-bit example is checked in
        // the encoding direction alone.
        if (c.prefix < 8) {
            auto v = decode_int(in, c.prefix);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, c.value);
            // decode_int consumes its input, so an empty rest proves that it read the continuation
            // bytes and stopped after the last one.
            EXPECT_TRUE(in.empty());
        }
    }
}

// C.2: one representation each, on a fresh decoder.
TEST(Rfc7541Examples, C2FieldRepresentations) {
    struct Case {
        const char* name;
        const char* wire;
        std::vector<std::string> fields;
        std::vector<std::string> table;
        std::size_t table_size;
    };
    // An entry counts its name, its value and 32 bytes of overhead: custom-key (10) and
    // custom-header (13) make 55. The other three forms must leave the table empty.
    const Case cases[] = {
        {"C.2.1 literal with indexing",
         "400a637573746f6d2d6b65790d637573746f6d2d686561646572",
         {"custom-key: custom-header"},
         {"custom-key: custom-header"},
         55},
        {"C.2.2 literal without indexing",
         "040c2f73616d706c652f70617468",
         {":path: /sample/path"},
         {},
         0},
        {"C.2.3 literal never indexed",
         "100870617373776f726406736563726574",
         {"password: secret"},
         {},
         0},
        {"C.2.4 indexed", "82", {":method: GET"}, {}, 0},
    };
    for (const Case& c : cases) {
        Decoder d;
        EXPECT_EQ(decode(d, unhex(c.wire)), c.fields) << c.name;
        EXPECT_EQ(table_entries(d.table()), c.table) << c.name;
        EXPECT_EQ(d.table().size(), c.table_size) << c.name;
    }
}

// One block of a sequence and the state expected once it has been decoded.
struct Step {
    const char* wire;
    std::vector<std::string> fields;
    std::vector<std::string> table;  // newest first
    std::size_t table_size;
};

// Feeds the blocks to a single decoder, because later blocks refer to entries that earlier ones
// added. Decoding comes first in each round, since the table and size checks read the state it
// leaves behind.
void run_sequence(std::size_t table_size, const std::vector<Step>& steps, const char* name) {
    Decoder d(table_size);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(decode(d, unhex(steps[i].wire)), steps[i].fields) << name << " block " << i + 1;
        EXPECT_EQ(table_entries(d.table()), steps[i].table) << name << " block " << i + 1;
        EXPECT_EQ(d.table().size(), steps[i].table_size) << name << " block " << i + 1;
    }
}

const std::vector<std::string> kRequest1 = {":method: GET", ":scheme: http", ":path: /",
                                            ":authority: www.example.com"};
const std::vector<std::string> kRequest2 = {":method: GET", ":scheme: http", ":path: /",
                                            ":authority: www.example.com",
                                            "cache-control: no-cache"};
const std::vector<std::string> kRequest3 = {":method: GET", ":scheme: https", ":path: /index.html",
                                            ":authority: www.example.com",
                                            "custom-key: custom-value"};
// The sizes used with these tables grow by entry: :authority is 10 + 15 + 32 = 57, cache-control
// adds 13 + 8 + 32 = 53 for 110, and custom-key adds 10 + 12 + 32 = 54 for 164. The other request
// fields match static entries and add nothing.
const std::vector<std::string> kTable1 = {":authority: www.example.com"};
const std::vector<std::string> kTable2 = {"cache-control: no-cache", ":authority: www.example.com"};
const std::vector<std::string> kTable3 = {"custom-key: custom-value", "cache-control: no-cache",
                                          ":authority: www.example.com"};

TEST(Rfc7541Examples, C3RequestsWithoutHuffman) {
    // The same :authority entry is be (index 62) in the second block but bf (index 63) in the
    // third, because cache-control was inserted in front of it.
    run_sequence(
        4096,
        {{"828684410f7777772e6578616d706c652e636f6d", kRequest1, kTable1, 57},
         {"828684be58086e6f2d6361636865", kRequest2, kTable2, 110},
         {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kRequest3, kTable3, 164}},
        "C.3");
}

TEST(Rfc7541Examples, C4RequestsWithHuffman) {
    // The tables and sizes equal those of C.3 although the blocks are shorter, since an entry is
    // measured by its decoded text, not by its Huffman form.
    run_sequence(4096,
                 {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kRequest1, kTable1, 57},
                  {"828684be5886a8eb10649cbf", kRequest2, kTable2, 110},
                  {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kRequest3, kTable3, 164}},
                 "C.4");
}

const char* const kDate1 = "date: Mon, 21 Oct 2013 20:13:21 GMT";
const char* const kDate2 = "date: Mon, 21 Oct 2013 20:13:22 GMT";
const char* const kCookie = "set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";

std::vector<Step> response_steps(const char* w1, const char* w2, const char* w3) {
    // The first block fills 42 + 52 + 65 + 63 = 222 of 256 bytes. In the second, the new 42-byte
    // :status would make 264, so the oldest entry, :status: 302, goes and 222 remain. In the
    // third, the new date evicts cache-control (235 left), content-encoding evicts the old date
    // (222), and the 98-byte cookie evicts location and :status: 307, leaving 215.
    return {
        {w1,
         {":status: 302", "cache-control: private", kDate1, "location: https://www.example.com"},
         {"location: https://www.example.com", kDate1, "cache-control: private", ":status: 302"},
         222},
        {w2,
         {":status: 307", "cache-control: private", kDate1, "location: https://www.example.com"},
         {":status: 307", "location: https://www.example.com", kDate1, "cache-control: private"},
         222},
        {w3,
         {":status: 200", "cache-control: private", kDate2, "location: https://www.example.com",
          "content-encoding: gzip", kCookie},
         {kCookie, "content-encoding: gzip", kDate2},
         215},
    };
}

// C.5 and C.6 run with a 256-byte table, so entries are evicted.
TEST(Rfc7541Examples, C5ResponsesWithoutHuffman) {
    // In the third block c1 still finds cache-control: private at index 65. The date that follows
    // evicts that entry, so the indices must be resolved field by field and not after the whole
    // block.
    run_sequence(
        256,
        response_steps(
            "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a"
            "323120474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
            "4803333037c1c0bf",
            "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a6970"
            "7738666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d61"
            "67653d333630303b2076657273696f6e3d31"),
        "C.5");
}

TEST(Rfc7541Examples, C6ResponsesWithHuffman) {
    // These blocks are only decoded here. Their 307 is Huffman-coded in three bytes although that
    // saves nothing over plain text, so the decoder must accept a choice that HeaderEncodeState
    // does not make.
    run_sequence(
        256,
        response_steps(
            "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad1718"
            "63c78f0b97c8e9ae82ae43d3",
            "4883640effc1c0bf",
            "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6"
            "c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"),
        "C.6");
}

// The Huffman strings of C.4 and C.6 encode to the published bytes.
TEST(Rfc7541Examples, HuffmanStringsEncodeAsPublished) {
    const std::pair<const char*, const char*> cases[] = {
        {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
        {"no-cache", "a8eb10649cbf"},
        {"custom-key", "25a849e95ba97d7f"},
        {"custom-value", "25a849e95bb8e8b4bf"},
        {"302", "6402"},
        {"private", "aec3771a4b"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
        {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
        {"gzip", "9bd9ab"},
    };
    for (const auto& [text, wire] : cases) {
        BytesMut out;
        huffman_encode(out, as_bytes(text));
        EXPECT_EQ(hex(out.view()), wire) << text;
        // The length computed in advance must match the bytes written, padding included, or a
        // length prefix based on it would be wrong.
        EXPECT_EQ(huffman_encoded_length(as_bytes(text)), out.size()) << text;
    }
}

}  // namespace
}  // namespace velmor::hpack
