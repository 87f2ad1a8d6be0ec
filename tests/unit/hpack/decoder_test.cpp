/*
 * Feeds hand-built HPACK blocks to the decoder and compares the fields it hands out, rendered as
 * text, with expected lists in which a failure appears as a last "error ..." line. Bytes go into
 * decode_block, which passes decoded headers to a callback whose return value says whether it
 * wants more. The dynamic table and any failure live in the Decoder and carry over from one block
 * to the next, so table-driven tests build a new one per row while others reuse one on purpose.
 * Integer decoding, the table's storage and the Huffman coder are also exercised directly.
 */
#include "hpack/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hpack/huffman.hpp"
#include "hpack_test_util.hpp"

namespace velmor::hpack {
namespace {

using test::decode;
using test::table_entries;
using test::unhex;

// A literal with incremental indexing and a new name (both plain strings).
std::string indexed_literal(std::string_view name, std::string_view value) {
    // 0x40 is the incremental-indexing pattern with name index 0, which says that the name follows
    // as a string.
    std::string out = "\x40";
    // The length goes out as a single byte, so a name must be shorter than 127 bytes: 127 would
    // fill the 7-bit prefix, and the top bit would mark the string as Huffman coded.
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    // From 127 on the 7-bit prefix is all ones and the remainder follows in groups of seven bits,
    // lowest first, with the top bit set on groups that have a successor. A value of 4064 bytes
    // leaves 3937, which is 30 * 128 + 97, so the length is written as 7f e1 1e. Exactly 127 gives
    // 7f 00, since the remainder byte is needed even when it is zero.
    if (value.size() < 127) {
        out.push_back(static_cast<char>(value.size()));
    } else {
        out.push_back(static_cast<char>(0x7f));
        std::size_t rest = value.size() - 127;
        while (rest >= 128) {
            out.push_back(static_cast<char>((rest & 0x7f) | 0x80));
            rest >>= 7;
        }
        out.push_back(static_cast<char>(rest));
    }
    out.append(value);
    return out;
}

// The kind of error depends on how the name was sent: ":status" with "99" is InvalidUtf8 when the
// name is spelled out but InvalidStatusCode when it comes from static index 8.
TEST(HpackDecoder, RepresentationsAndErrors) {
    struct Case {
        const char* name;
        std::string block;
        // Rendered fields in the order handed out, then the error if the block failed; fields
        // decoded before the error stay in the list, as in "size update after a field".
        std::vector<std::string> expected;
    };
    // The byte be is 0x80 plus 62, the first index after the 61 static entries, and 7e is 0x40
    // plus 62. Size update 3fe11f is 31 + 97 + 31 * 128 = 4096, the limit; 3fe21f is 4097. Huffman
    // byte 1f is the five-bit code 00011 for "a" and three one bits of padding, while 1e ends in a
    // 0 bit. In the last row be is the newest entry, b, and bf is a; 7f00 then takes its name from
    // index 63, still a, and adds the value 3.
    const Case cases[] = {
        {"empty block", "", {}},
        {"index 0", unhex("80"), {"error InvalidTableIndex"}},
        {"static method", unhex("82"), {":method: GET"}},
        {"static status", unhex("88"), {":status: 200"}},
        {"static field with value", unhex("90"), {"accept-encoding: gzip, deflate"}},
        {"last static entry", unhex("bd"), {"www-authenticate: "}},
        {"dynamic index on empty table", unhex("be"), {"error InvalidTableIndex"}},
        {"indexed name past the table fails before the value",
         unhex("7e"),
         {"error InvalidTableIndex"}},
        {"block ends after 0xff", unhex("ff"), {"error NeedMore(IntegerUnderflow)"}},
        {"five-byte integer", unhex("ff808080808000"), {"error IntegerOverflow"}},
        {"string without length byte", unhex("00"), {"error NeedMore(UnexpectedEndOfStream)"}},
        {"string past the block", unhex("000561"), {"error NeedMore(StringUnderflow)"}},
        {"empty name", unhex("000000"), {"error InvalidUtf8"}},
        {"upper-case name", unhex("000c") + "Content-Type" + unhex("00"), {"error InvalidUtf8"}},
        {"name with a space", unhex("0003") + "a b" + unhex("00"), {"error InvalidUtf8"}},
        {"value with DEL", unhex("000161") + unhex("017f"), {"error InvalidUtf8"}},
        {"value with LF", unhex("000161") + unhex("030a6263"), {"error InvalidUtf8"}},
        {"value with NUL", unhex("000161") + unhex("0100"), {"error InvalidUtf8"}},
        {"value with 0xe9 and HTAB", unhex("000161") + unhex("03e90978"), {"a: \xe9\tx"}},
        {"new-name :status 99", unhex("0007") + ":status" + unhex("023939"), {"error InvalidUtf8"}},
        {"indexed-name :status 99", unhex("08023939"), {"error InvalidStatusCode"}},
        {"indexed-name :status abc", unhex("0803") + "abc", {"error InvalidStatusCode"}},
        {"indexed-name :status 099", unhex("0803") + "099", {"error InvalidStatusCode"}},
        {"indexed-name :status 999", unhex("0803") + "999", {":status: 999"}},
        {"unknown pseudo-header",
         unhex("0004") + ":abc" + unhex("00"),
         {"error InvalidPseudoheader"}},
        {"new-name :protocol",
         unhex("0009") + ":protocol" + unhex("09") + "websocket",
         {":protocol: websocket"}},
        {"bad UTF-8 in :path", unhex("0402c328"), {"error InvalidUtf8"}},
        {"extension method", unhex("0306") + "CUSTOM", {":method: CUSTOM"}},
        {"lower-case method is an extension", unhex("0303") + "get", {":method: get"}},
        {"method with a space", unhex("0303") + "G T", {"error InvalidUtf8"}},
        {"empty method", unhex("0300"), {"error InvalidUtf8"}},
        {"empty huffman string", unhex("000161") + unhex("80"), {"a: "}},
        {"huffman of 8 one bits", unhex("000161") + unhex("81ff"), {"error InvalidHuffmanCode"}},
        {"huffman padding with a 0 bit",
         unhex("000161") + unhex("811e"),
         {"error InvalidHuffmanCode"}},
        {"huffman with valid padding", unhex("000161") + unhex("811f"), {"a: a"}},
        {"huffman EOS", unhex("000161") + unhex("84fffffffc"), {"error InvalidHuffmanCode"}},
        {"two size updates then fields", unhex("203fe11f82"), {":method: GET"}},
        {"size update after a field",
         unhex("8220"),
         {":method: GET", "error InvalidMaxDynamicSize"}},
        {"size update above the limit", unhex("3fe21f"), {"error InvalidMaxDynamicSize"}},
        {"dynamic entries by index",
         indexed_literal("a", "1") + indexed_literal("b", "2") + unhex("bebf7f0001") + "3",
         {"a: 1", "b: 2", "b: 2", "a: 1", "a: 3"}},
    };
    for (const Case& c : cases) {
        // A new decoder per row keeps a failed row, or entries it inserted, from affecting the
        // next one.
        Decoder d;
        std::vector<std::string> got;
        auto r = d.decode_block(Bytes::copy_from(c.block), [&](Header&& h) {
            got.push_back(test::render(h));
            return true;
        });
        if (!r) {
            got.push_back("error " + r.error().to_string());
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Marking mode: a field that breaks the field rules is handed out as received and marked,
// inserted into the table when the representation says so, and the rest of the block is
// decoded; compression errors still fail.
TEST(HpackDecoder, MarkedMalformedFieldsKeepTheTableInStep) {
    struct Case {
        const char* name;
        std::string block;
        std::vector<std::string> expected;
    };
    // In the row with "A", be repeats the stored entry and 7e borrows its name for the new value
    // 2. Both come out marked although neither spells the bad name again, so the mark has to
    // survive in the table.
    const Case cases[] = {
        {"upper-case name",
         unhex("000c") + "Content-Type" + unhex("00") + unhex("82"),
         {"malformed Content-Type: ", ":method: GET"}},
        {"value with LF", unhex("000161") + unhex("030a6263"), {"malformed a: \\nbc"}},
        {"unknown pseudo-header", unhex("0004") + ":foo" + unhex("0178"), {"malformed :foo: x"}},
        {"new-name :status 99",
         unhex("0007") + ":status" + unhex("023939"),
         {"malformed :status: 99"}},
        {"indexed-name :status abc", unhex("0803") + "abc", {"malformed :status: abc"}},
        {"bad UTF-8 in :path", unhex("0402c328"), {"malformed :path: \\xc3("}},
        {"empty method", unhex("0300"), {"malformed :method: "}},
        {"indexed malformed entry stays malformed",
         indexed_literal("A", "1") + unhex("be") + unhex("7e") + unhex("0132"),
         {"malformed A: 1", "malformed A: 1", "malformed A: 2"}},
        {"compression errors still fail",
         unhex("000161") + unhex("81ff"),
         {"error InvalidHuffmanCode"}},
    };
    for (const Case& c : cases) {
        Decoder d(kDefaultTableSize, MalformedFields::Mark);
        std::vector<std::string> got;
        auto r = d.decode_block(Bytes::copy_from(c.block), [&](Header&& h) {
            std::string line;
            // Line feeds and bytes from 0x80 up are escaped so that the expected strings can show
            // them in plain ASCII.
            for (char ch : test::render(h)) {
                if (ch == '\n') {
                    line += "\\n";
                } else if (static_cast<unsigned char>(ch) >= 0x80) {
                    // char may be signed, so the shift can drag sign bits along; masking with 0xf
                    // keeps the index within the 16 digits. 0xc3 becomes the digits c and 3.
                    static const char* kHex = "0123456789abcdef";
                    line += std::string("\\x") + kHex[(ch >> 4) & 0xf] + kHex[ch & 0xf];
                } else {
                    line += ch;
                }
            }
            got.push_back((h.malformed ? "malformed " : "") + line);
            return true;
        });
        if (!r) {
            got.push_back("error " + r.error().to_string());
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Of the four fields, the first two and the last use incremental indexing; x-left starts with 0x00
// and stays out of the table. That leading NUL is why its literal is given an explicit length: 1 +
// 1 + 6 + 1 + 3 = 12 bytes.
TEST(HpackDecoder, IndexedLiteralsAreHandedOutAsTheTableKeepsThem) {
    // A field that enters the table is handed out as the entry's own copy, so that whoever
    // keeps it keeps the entry's bytes, not the block's; an extension method's text
    // included. A field the table does not keep says its bytes are the block's.
    const std::string block = indexed_literal(":method", "PURGE") +
                              indexed_literal("x-kept", "value") +
                              std::string("\x00\x06x-left\x03val", 12) +
                              std::string("\x5f\x04text", 6);  // content-type, an indexed name
    const Bytes bytes = Bytes::copy_from(block);
    // Tells by address whether a view points into the block. Empty views are excluded because they
    // hold no bytes whose origin could matter.
    const auto in_block = [&bytes](const Bytes& b) {
        return b.size() != 0 && b.data() >= bytes.data() && b.data() < bytes.data() + bytes.size();
    };
    Decoder d;
    std::vector<Header> fields;
    ASSERT_TRUE(d.decode_block(bytes, [&](Header&& h) {
        fields.push_back(std::move(h));
        return true;
    }));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].method.text(), "PURGE");
    for (const Header& f : {fields[0], fields[1], fields[3]}) {
        EXPECT_FALSE(in_block(f.name) || in_block(f.value) || in_block(f.method.extension));
        EXPECT_FALSE(f.name_in_block || f.value_in_block);
    }
    EXPECT_TRUE(fields[2].name_in_block && fields[2].value_in_block);
    EXPECT_TRUE(in_block(fields[2].name) && in_block(fields[2].value));
    ASSERT_EQ(d.table().live_count(), 3u);
    // Position 0 is the newest entry, so the table lists the fields in reverse: content-type,
    // x-kept, then the method. Equal data pointers show that field and entry share the same
    // storage, which equal contents alone would not.
    EXPECT_EQ(d.table().get(0)->value.data(), fields[3].value.data());
    EXPECT_EQ(d.table().get(1)->value.data(), fields[1].value.data());
    EXPECT_FALSE(in_block(d.table().get(2)->method.extension));
    EXPECT_EQ(d.table().get(2)->method.extension, std::string_view("PURGE"));
}

// Index 62 works while the entry is live; the update 20 sets the maximum to 0 and evicts it, so
// the same index then fails. The new maximum stays in force although the block that set it ended
// in an error.
TEST(HpackDecoder, SizeUpdateToZeroEmptiesTheTable) {
    Decoder d;
    EXPECT_EQ(decode(d, indexed_literal("a", "b") + unhex("be")),
              (std::vector<std::string>{"a: b", "a: b"}));
    EXPECT_EQ(decode(d, unhex("20be")), std::vector<std::string>{"error InvalidTableIndex"});
    EXPECT_EQ(d.table().max_size(), 0u);
}

// After the full prefix 1f, the bytes ff ff ff 7f carry four groups of seven one bits, 2^28 - 1,
// for a total of 268435486.
TEST(HpackDecoder, IntegerBounds) {
    // Prefix 5: the largest accepted value is 2^5 - 1 + 2^28 - 1.
    Bytes max = Bytes::copy_from(unhex("1fffffff7f"));
    auto v = decode_int(max, 5);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 31u + (1u << 28) - 1);
    // The fourth continuation byte announces a fifth, which is rejected as overflow even though it
    // would add zero.
    Bytes over = Bytes::copy_from(unhex("1fffffffff00"));
    EXPECT_EQ(decode_int(over, 5).error().kind, DecoderErrorKind::IntegerOverflow);
    // The last byte has its continuation bit set and nothing follows, so this is a request for
    // more input, not an overflow.
    Bytes cut = Bytes::copy_from(unhex("1fff"));
    EXPECT_EQ(decode_int(cut, 5).error(),
              (DecoderError{DecoderErrorKind::NeedMore, NeedMoreKind::IntegerUnderflow}));
}

// After one failure the decoder repeats that first error for later blocks, including a valid one
// and an empty one, because its table may no longer match the encoder's.
TEST(HpackDecoder, FailureIsSticky) {
    Decoder d;
    EXPECT_EQ(decode(d, unhex("80")), std::vector<std::string>{"error InvalidTableIndex"});
    EXPECT_EQ(decode(d, unhex("82")), std::vector<std::string>{"error InvalidTableIndex"});
    EXPECT_EQ(decode(d, ""), std::vector<std::string>{"error InvalidTableIndex"});
}

// Returning false ends the hand-out, not the decoding: b never reaches the callback but is still
// inserted. Skipping it would shift the indexes that later blocks rely on.
TEST(HpackDecoder, StoppedConsumerStillUpdatesTheTable) {
    Decoder d;
    std::vector<std::string> handed;
    auto r = d.decode_block(Bytes::copy_from(indexed_literal("a", "1") + indexed_literal("b", "2")),
                            [&](Header&& h) {
                                handed.push_back(test::render(h));
                                return false;
                            });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(handed, std::vector<std::string>{"a: 1"});
    EXPECT_EQ(table_entries(d.table()), (std::vector<std::string>{"b: 2", "a: 1"}));
    // An error after the stop is still reported; the earlier insertion stays.
    Decoder e;
    r = e.decode_block(Bytes::copy_from(indexed_literal("a", "1") + unhex("80")),
                       [](Header&&) { return false; });
    EXPECT_EQ(r.error().kind, DecoderErrorKind::InvalidTableIndex);
    EXPECT_EQ(e.table().live_count(), 1u);
}

TEST(HpackDecoder, OversizedEntryEmptiesTheTableButIsDecoded) {
    Decoder d;
    // An entry counts its name, its value and 32 bytes of overhead: 1 + 4064 + 32 = 4097, one more
    // than the default table size.
    const std::string big(4096 - 32, 'x');  // name "a" makes it 4097 bytes
    EXPECT_EQ(decode(d, indexed_literal("k", "v")), std::vector<std::string>{"k: v"});
    // An entry that cannot fit evicts what was there, so k is gone as well, yet the field itself
    // is still handed out and no error is raised.
    EXPECT_EQ(decode(d, indexed_literal("a", big)), std::vector<std::string>{"a: " + big});
    EXPECT_EQ(d.table().live_count(), 0u);
    EXPECT_EQ(d.table().size(), 0u);
    // Exactly 4096 bytes fits.
    EXPECT_EQ(decode(d, indexed_literal("a", big.substr(1))).size(), 1u);
    EXPECT_EQ(d.table().size(), 4096u);
}

// Builds a field whose table size is exactly entry_size: one byte of name, 32 of overhead and the
// rest value. entry_size must be at least 33, or the unsigned subtraction wraps. The letter
// changes with i, so neighbouring inserts can be told apart.
Header field(std::size_t entry_size, std::size_t i) {
    Header h;
    h.name = Bytes::copy_from("n");
    h.value = Bytes::copy_from(std::string(entry_size - 33, static_cast<char>('a' + i % 26)));
    return h;
}

TEST(HpackDecoderTable, LazyCompaction) {
    // With 96-byte entries 42 fit into 4096, so insert 83 evicts the 41st entry and compaction
    // happens there, then after 41 more evictions. With 2000-byte entries two fit, and the point
    // is reached at 32 evictions: 34 - 2.
    struct Case {
        std::size_t entry_size;
        std::size_t live;
        std::size_t first_compaction;  // the insert during which the vector is compacted
        std::size_t period;            // inserts between compactions afterwards
    };
    for (const Case& c : {Case{96, 42, 83, 41}, Case{2000, 2, 34, 32}}) {
        Table t(4096);
        std::size_t compactions = 0;
        // Runs just far enough for three compactions: inserts 83, 124 and 165 in the first row,
        // 34, 66 and 98 in the second.
        for (std::size_t i = 1; i <= c.first_compaction + 2 * c.period; ++i) {
            const std::size_t before = t.vector_length();
            t.insert(field(c.entry_size, i));
            // An ordinary insert lengthens the vector even when it evicts, since evicted entries
            // stay in place for a while; a length that did not grow therefore reveals a
            // compaction.
            if (t.vector_length() <= before) {
                ++compactions;
                const std::size_t expected_at = c.first_compaction + (compactions - 1) * c.period;
                EXPECT_EQ(i, expected_at) << c.entry_size;
                EXPECT_EQ(t.evicted(), 0u);
            }
            EXPECT_EQ(t.live_count(), std::min(i, c.live));
            // The newest entry must be found at position 0 whether or not the vector was just
            // compacted, so index lookup has to account for the evicted entries.
            EXPECT_EQ(t.get(0)->value, field(c.entry_size, i).value);
            EXPECT_LE(t.size(), t.max_size());
        }
        EXPECT_EQ(compactions, 3u) << c.entry_size;
    }
}

TEST(Huffman, EveryOctetRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Length 1 tests octets alone with their padding, while 7 and 256 make codes straddle byte
    // boundaries. Chunks of 7 stop at 252 octets; the other two lengths cover the last four.
    for (std::size_t len : {std::size_t{1}, std::size_t{7}, all.size()}) {
        for (std::size_t start = 0; start + len <= all.size(); start += len) {
            std::string_view in(all.data() + start, len);
            BytesMut enc;
            huffman_encode(enc,
                           std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
            // The shortest Huffman code has five bits, so a byte of input yields at most 8/5
            // octets and twice the encoded size is enough room for the decoder, which is given no
            // output limit.
            std::string out(enc.size() * 2, '\0');
            auto n = huffman_decode(enc.span(), reinterpret_cast<std::uint8_t*>(out.data()));
            // A negative result means failure, so it must be ruled out before the cast to size_t
            // below.
            ASSERT_GE(n, 0) << start;
            EXPECT_EQ(out.substr(0, static_cast<std::size_t>(n)), in) << start;
        }
    }
}

}  // namespace
}  // namespace velmor::hpack
