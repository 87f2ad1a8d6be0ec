#include "common/bytes.hpp"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(BytesMut, SplitToSharesTheBlockAndLaterWritesDoNotTouchIt) {
    BytesMut buf(16);
    buf.append(std::string_view("hello world"));
    Bytes head = buf.split_to(5);
    EXPECT_EQ(head, std::string_view("hello"));
    EXPECT_EQ(buf.view(), " world");
    // Growing while a slice is alive moves the data to a new block; the slice is unchanged.
    buf.append(std::string_view(" and a lot more text than fits the first block"));
    EXPECT_EQ(head, std::string_view("hello"));
    EXPECT_EQ(buf.view(), " world and a lot more text than fits the first block");
}

TEST(BytesMut, ReusesItsBlockOnceNoSliceRemains) {
    BytesMut buf(64);
    buf.append(std::string_view("0123456789"));
    {
        Bytes gone = buf.split_to(10);
    }
    const std::uint8_t* before = buf.spare().data();
    buf.reserve(60);
    EXPECT_LE(buf.spare().data(), before);  // compacted in place, no new block
    EXPECT_EQ(buf.capacity(), 64u);
}

TEST(BytesMut, KeepsItsSizeWhileSlicesPinTheOldBlock) {
    BytesMut buf(64);
    std::vector<Bytes> pinned;
    for (int i = 0; i < 50; ++i) {
        buf.append(std::string_view("0123456789abcdef0123456789abcdef"));
        pinned.push_back(buf.split_to(32));
        buf.reserve(48);
    }
    EXPECT_LE(buf.capacity(), 64u);  // no geometric growth just because slices exist
}

// A buffer that waits keeps its bytes, not its room: fit() moves them into a block of their
// size (the smallest block for a few bytes; none when there are none), unless the room it has
// is within the slack.
TEST(BytesMut, FitKeepsTheDataInABlockOfItsSize) {
    BytesMut buf(64 * 1024);
    buf.append(std::string_view("0123456789"));
    const Bytes shared = buf.split_to(4);
    buf.fit(64 * 1024);
    EXPECT_EQ(buf.capacity(), 64u * 1024 - 4) << "within the slack: unchanged";
    buf.fit();
    EXPECT_EQ(buf.view(), "456789");
    EXPECT_LE(buf.capacity(), 64u) << "the smallest block a buffer takes";
    EXPECT_EQ(shared, std::string_view("0123")) << "a slice handed out keeps its bytes";
    buf.append(std::string_view("ab"));
    EXPECT_EQ(buf.view(), "456789ab");
    buf.clear();
    buf.fit();
    EXPECT_EQ(buf.capacity(), 0u);
    EXPECT_EQ(buf.data(), nullptr) << "an empty buffer keeps no block";
}

TEST(Bytes, SliceAndSplit) {
    Bytes b = Bytes::copy_from(std::string_view("abcdef"));
    EXPECT_EQ(b.slice(1, 3), std::string_view("bcd"));
    Bytes front = b.split_to(2);
    EXPECT_EQ(front, std::string_view("ab"));
    EXPECT_EQ(b, std::string_view("cdef"));
    auto inner = b.span().subspan(1, 2);
    EXPECT_EQ(b.slice_ref(inner), std::string_view("de"));
}

}  // namespace
}  // namespace velmor
