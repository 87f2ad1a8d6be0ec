#include "websocket/codec/cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    // back and forth, before and after consuming across segment boundaries.
    SegmentCursor cursor;
    for (const char* s : {"abc", "defg", "h", "ijklm"}) {
        cursor.push(Bytes::copy_from(std::string_view(s)));
    }
    std::string rest = "abcdefghijklm";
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
        cursor.skip(step.consume);
        rest.erase(0, step.consume);
        for (std::uint64_t from : step.froms) {
            EXPECT_EQ(visited(cursor, from), rest.substr(from)) << rest << " from " << from;
        }
    }
    // Unmasked take releases segments too; the hint follows.
    const MaskKey key = {0, 0, 0, 0};
    EXPECT_EQ(rest, "ijklm");
    EXPECT_EQ(visited(cursor, 4), "m");
    EXPECT_EQ(cursor.take_masked_payload(2, key).view(), "ij");
    EXPECT_EQ(visited(cursor, 0), "klm");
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
