/*
 * Checks UTF-8 validation in two forms: check_utf8 on a whole buffer, and Utf8Validator, which is
 * fed pieces and gives its verdict at finish(). The whole check is first pinned to known positions
 * and lengths, then serves as the reference for the piecewise one. Both verdicts are compared as
 * text, so a difference in the reported error shows up too.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// A literal converted to string_view ends at its first zero byte, so input containing one has to
// be written as a byte list instead.
Bytes8 bytes_of(std::string_view text) {
    return Bytes8(text.begin(), text.end());
}

Bytes8 concat(std::initializer_list<Bytes8> parts) {
    Bytes8 out;
    for (const Bytes8& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(Utf8, ReportsWhereAndHowLong) {
    EXPECT_FALSE(check_utf8(bytes_of("plain ascii and caf\xc3\xa9")).has_value());
    // C3 opens a two-byte sequence but 28 is no continuation byte, so the error covers C3 alone:
    // two valid bytes before it, length 1.
    auto e = check_utf8(bytes_of("ab\xc3\x28"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->valid_up_to, 2u);
    EXPECT_EQ(e->error_len, 1);
    // E2 announces three bytes and the input ends after two. Length 0 marks such a cut sequence,
    // which more input could still complete, as opposed to bytes that are wrong whatever follows.
    e = check_utf8(bytes_of("abc\xe2\x82"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->valid_up_to, 3u);
    EXPECT_EQ(e->error_len, 0);
    EXPECT_TRUE(check_utf8(bytes_of("\xed\xa0\x80")).has_value());      // surrogate
    EXPECT_TRUE(check_utf8(bytes_of("\xc0\xaf")).has_value());          // overlong
    EXPECT_TRUE(check_utf8(bytes_of("\xf4\x90\x80\x80")).has_value());  // above U+10FFFF
    EXPECT_FALSE(check_utf8(bytes_of("\xf0\x9f\x98\x80")).has_value());
}

std::string verdict(const std::optional<Utf8Error>& e) {
    return e ? e->to_string() : "valid";
}

// The cuts are piece lengths, not offsets, and must not add up to more than the input, since
// nothing here checks the bounds. What feed() returns is ignored: an error found midway has to
// survive until finish().
std::string validate_in_pieces(const Bytes8& bytes, const std::vector<std::size_t>& cuts) {
    Utf8Validator v;
    std::size_t at = 0;
    for (std::size_t len : cuts) {
        v.feed(std::span(bytes.data() + at, len));
        at += len;
    }
    return verdict(v.finish());
}

// RFC 3629 §3-§4 and the shapes of RFC 6455 test traffic: whatever way the bytes arrive,
// the verdict is that of one check of the whole.
TEST(Utf8Validator, PiecewiseVerdictEqualsWholeCheck) {
    struct Case {
        const char* name;
        Bytes8 bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"ascii longer than a word", bytes_of("Hello, WebSocket world!")},
        {"greek kosme", {0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5}},
        {"four-byte", {0xF0, 0x9F, 0x98, 0x80, 0x41}},
        {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}},
        {"above U+10FFFF", {0x41, 0xF4, 0x90, 0x80, 0x80}},
        {"lead F5", {0xF5, 0x80, 0x80, 0x80}},
        {"overlong two-byte", {0xC0, 0x80}},
        {"overlong three-byte", {0x41, 0x42, 0xE0, 0x80, 0x80}},
        {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}},
        {"surrogate", {0x61, 0xED, 0xA0, 0x80}},
        {"last before surrogates", {0xED, 0x9F, 0xBF}},
        {"lone continuation", {0x61, 0x80}},
        {"bad third byte", {0xE2, 0x82, 0x41}},
        {"bad fourth byte", {0xF0, 0x9F, 0x98, 0x41}},
        {"cut before the end", {0x61, 0x62, 0xE2, 0x82}},
        {"cut lead only", {0xF0}},
        {"ff", {0xFF}},
        {"invalid after long ascii",
         concat({bytes_of("abcdefghijklmnopqrstuvwxyz"), Bytes8{0xC3, 0x28}})},
    };
    for (const auto& c : cases) {
        // The expected text comes from the whole check, so an index reported piecewise must count
        // from the start of the stream and not of the current piece.
        const std::string whole = verdict(check_utf8(c.bytes));
        EXPECT_EQ(validate_in_pieces(c.bytes, {c.bytes.size()}), whole) << c.name;
        // Each two-way split is tried, so a sequence such as F0 9F 98 80 is cut after its first,
        // second and third byte, and the validator must carry the unfinished part over. Empty
        // input skips this loop.
        for (std::size_t split = 1; split < c.bytes.size(); ++split) {
            EXPECT_EQ(validate_in_pieces(c.bytes, {split, c.bytes.size() - split}), whole)
                << c.name << " split at " << split;
        }
        EXPECT_EQ(validate_in_pieces(c.bytes, std::vector<std::size_t>(c.bytes.size(), 1)), whole)
            << c.name << " byte by byte";
    }
}

TEST(Utf8Validator, ErrorIsStickyAndResetStartsAgain) {
    Utf8Validator v;
    ASSERT_TRUE(v.feed(Bytes8{0x61, 0xFF}));
    // These bytes are valid by themselves, yet the first error comes back unchanged, still at
    // index 1 where FF stood, until reset() clears it.
    auto again = v.feed(bytes_of("valid"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_string(), "invalid utf-8 sequence of 1 bytes from index 1");
    v.reset();
    EXPECT_FALSE(v.feed(bytes_of("ok")));
    EXPECT_FALSE(v.finish());
}

}  // namespace
}  // namespace velmor
