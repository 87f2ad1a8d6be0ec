#include "common/fragment_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t byte) {
    return std::vector<std::uint8_t>(n, byte);
}

// Pieces of every size, large ones kept and small ones gathered, come out whole and in
// order, through both ways of appending.
TEST(FragmentBuffer, PiecesAreJoinedInOrder) {
    const std::vector<std::size_t> sizes = {40'000, 100, 200, 16'384, 16'383, 70'000, 1, 300};
    FragmentBuffer buffer;
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto fill = static_cast<std::uint8_t>('a' + i);
        const std::vector<std::uint8_t> piece = filled(sizes[i], fill);
        expected.append(sizes[i], static_cast<char>(fill));
        if (i % 2 == 0) {
            buffer.append(Bytes::copy_from(piece), std::nullopt);
        } else {
            buffer.append_copy(piece, std::nullopt);
        }
        EXPECT_EQ(buffer.size(), expected.size()) << i;
    }
    EXPECT_EQ(std::move(buffer).freeze().view(), expected);
}

// However many small pieces come, the buffer holds little more than they are: gathered
// pieces are sealed once they make a kept piece's size, nothing doubles with the message.
TEST(FragmentBuffer, ManySmallPiecesHoldLittleMoreThanTheirSize) {
    for (const std::size_t piece : {1'000UL, 16'383UL}) {
        FragmentBuffer buffer;
        const std::vector<std::uint8_t> bytes = filled(piece, 'x');
        std::size_t worst_spare = 0;
        for (int i = 0; i < 64; ++i) {
            buffer.append_copy(bytes, std::nullopt);
            worst_spare = std::max(worst_spare, buffer.capacity() - buffer.size());
        }
        EXPECT_LE(worst_spare, 32u * 1024) << piece;
        EXPECT_EQ(std::move(buffer).freeze().size(), 64 * piece) << piece;
    }
}

// A copied piece is the buffer's own: the slice it came from may be reused at once.
TEST(FragmentBuffer, CopiedPiecesDoNotShareTheirSource) {
    for (const std::size_t n : {100UL, 20'000UL}) {
        std::vector<std::uint8_t> source = filled(n, 'a');
        FragmentBuffer buffer;
        buffer.append_copy(source, std::nullopt);
        std::fill(source.begin(), source.end(), 'b');
        EXPECT_EQ(std::move(buffer).freeze().view(), std::string(n, 'a')) << n;
    }
}

// Within a limit, the gathered pieces never hold more than the limit.
TEST(FragmentBuffer, GatheringStaysWithinTheLimit) {
    FragmentBuffer buffer;
    const std::vector<std::uint8_t> bytes = filled(100, 'z');
    for (int i = 0; i < 100; ++i) {
        buffer.append_copy(bytes, 10'000);
        EXPECT_LE(buffer.capacity(), 10'000u) << i;
    }
}

}  // namespace
}  // namespace velmor
