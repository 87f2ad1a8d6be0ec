#include "websocket/codec/cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kept_piece.hpp"

namespace velmor::websocket {
namespace {

std::string visited(const SegmentCursor& cursor, std::uint64_t from,
                    std::size_t* pieces = nullptr) {
    std::string out;
    std::size_t n = 0;
    cursor.visit_from(from, [&](std::span<const std::uint8_t> piece) {
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        ++n;
    });
    if (pieces != nullptr) {
        *pieces = n;
    }
    return out;
}

TEST(SegmentCursor, VisitFromSeesTheBufferedBytesWhateverWasConsumed) {
    // "abc" "defg" "h" "ijklm", with reads from every position in an order that moves
    // back and forth, before and after consuming across segment boundaries: as small reads
    // (gathered into one segment) and as large ones (each kept as it came, every letter
    // kKeptPieceMin times).
    for (const std::size_t scale : {std::size_t{1}, kKeptPieceMin}) {
        SegmentCursor cursor;
        std::string rest;
        for (const char* s : {"abc", "defg", "h", "ijklm"}) {
            std::string segment;
            for (const char* c = s; *c != 0; ++c) {
                segment.append(scale, *c);
            }
            rest += segment;
            cursor.push(Bytes::copy_from(std::string_view(segment)));
        }
        EXPECT_EQ(cursor.segment_count(), scale == 1 ? 1u : 4u);
        struct Step {
            std::uint64_t consume;
            std::vector<std::uint64_t> froms;
        };
        const std::vector<Step> steps = {
            {0, {0, 5, 2, 12, 7, 3, 13, 0}},
            {2, {0, 1, 9, 4, 10}},  // inside the first segment
            {1, {8, 0, 3, 6}},      // the first segment is released
            {5, {0, 4, 1, 5}},      // two more released
        };
        for (const auto& step : steps) {
            cursor.skip(step.consume * scale);
            rest.erase(0, step.consume * scale);
            for (std::uint64_t from : step.froms) {
                ASSERT_EQ(visited(cursor, from * scale), rest.substr(from * scale))
                    << "scale " << scale << " from " << from;
            }
        }
        // Unmasked take releases segments too; the hint follows.
        const MaskKey key = {0, 0, 0, 0};
        EXPECT_EQ(visited(cursor, 4 * scale), std::string(scale, 'm'));
        EXPECT_EQ(cursor.take_masked_payload(2 * scale, key).view(),
                  std::string(scale, 'i') + std::string(scale, 'j'));
        EXPECT_EQ(visited(cursor, 0), rest.substr(2 * scale));
    }
}

// A frame trickled in a byte per read costs about its bytes: the reads are gathered into
// segments of kKeptPieceMin, each copied once, and what was visited up to the end is
// visited again from there once more bytes come.
TEST(SegmentCursor, TrickledReadsAreGathered) {
    SegmentCursor cursor;
    constexpr std::size_t kBytes = 3 * kKeptPieceMin + 10;
    for (std::size_t i = 0; i < kBytes; ++i) {
        const std::string_view byte = i % 2 == 0 ? "a" : "b";
        const std::uint64_t end = cursor.available();
        if (i % 1000 == 0) {
            ASSERT_EQ(visited(cursor, end), "");
        }
        cursor.push(Bytes::copy_from(byte));
        if (i % 1000 == 0) {
            ASSERT_EQ(visited(cursor, end), byte) << i;
        }
    }
    EXPECT_EQ(cursor.available(), kBytes);
    EXPECT_EQ(cursor.segment_count(), 4u);
    // A large read after small ones is kept as it came, and small ones gather after it.
    cursor.push(Bytes::copy_from(std::string(kKeptPieceMin, 'c')));
    cursor.push(Bytes::copy_from(std::string_view("d")));
    cursor.push(Bytes::copy_from(std::string_view("e")));
    EXPECT_EQ(cursor.segment_count(), 6u);
    EXPECT_EQ(visited(cursor, kBytes - 2), "ab" + std::string(kKeptPieceMin, 'c') + "de");
    const MaskKey key = {0, 0, 0, 0};
    EXPECT_EQ(cursor.take_masked_payload(kBytes, key).size(), kBytes);
    EXPECT_EQ(visited(cursor, 0), std::string(kKeptPieceMin, 'c') + "de");
}

TEST(SegmentCursor, LookingAtEachNewSegmentOnceTouchesOnlyThatSegment) {
    // A frame arriving one byte per read: each look at the new byte visits one piece,
    // however many segments are already buffered.
    SegmentCursor cursor;
    for (std::size_t i = 0; i < 2000; ++i) {
        cursor.push(Bytes::copy_from(std::string_view("x")));
        std::size_t pieces = 0;
        EXPECT_EQ(visited(cursor, i, &pieces), "x");
        ASSERT_EQ(pieces, 1u) << i;
    }
    std::uint8_t head[SegmentCursor::kMaxPeek];
    cursor.peek_prefix(std::span(head, SegmentCursor::kMaxPeek));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), SegmentCursor::kMaxPeek),
              std::string(SegmentCursor::kMaxPeek, 'x'));
}

}  // namespace
}  // namespace velmor::websocket
