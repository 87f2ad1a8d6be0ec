#include "common/kept_piece.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

Bytes block_of(std::size_t n, char c = 'x') {
    return Bytes::copy_from(std::string(n, c));
}

// A piece is kept as it came only when it is large and its buffer at most twice its size.
TEST(KeptPiece, OnlyLargePiecesThatFillHalfTheirBufferAreKeptAsTheyCame) {
    const Bytes buffer = block_of(4 * kKeptPieceMin);
    struct Case {
        const char* name;
        Bytes piece;
        bool kept;
    } cases[] = {
        {"a whole buffer of the minimum size", block_of(kKeptPieceMin), true},
        {"a byte under the minimum", block_of(kKeptPieceMin - 1), false},
        {"half of its buffer", buffer.slice(0, 2 * kKeptPieceMin), true},
        {"a byte under half of its buffer", buffer.slice(1, 2 * kKeptPieceMin - 1), false},
        {"one byte of a large buffer", buffer.slice(7, 1), false},
        {"static data", Bytes::from_static(std::string_view("static")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kept_as_is(c.piece), c.kept) << c.name;
        const Bytes alone = kept_alone(c.piece);
        EXPECT_EQ(alone.view(), c.piece.view()) << c.name;
        if (!c.kept && c.piece.block_capacity() != 0) {
            EXPECT_EQ(alone.block_capacity(), c.piece.size()) << c.name << ": an exact copy";
        }
    }
}

// Gathering copies each byte once into buffers that double, never holding more than twice
// what they carry (beyond a first small buffer), and never writes into a buffer someone
// else still refers to.
TEST(KeptPiece, GatheringGrowsInPlaceAndCostsAtMostTwiceItsBytes) {
    Bytes gathered;
    std::string expected;
    std::size_t blocks = 0;
    const std::uint8_t* block = nullptr;
    while (!gathering_full(gathered)) {
        expected.push_back(static_cast<char>('a' + expected.size() % 26));
        gather_into(gathered,
                    std::span(reinterpret_cast<const std::uint8_t*>(&expected.back()), 1));
        if (gathered.data() != block) {
            block = gathered.data();
            ++blocks;
        }
        EXPECT_LE(gathered.block_capacity(), std::max<std::size_t>(2 * gathered.size(), 256));
    }
    EXPECT_EQ(gathered.view(), expected);
    EXPECT_LE(blocks, 8u) << "a trickle reallocates a handful of times";

    Bytes shared = Bytes::copy_with_room(std::span(gathered.data(), 3), 64);
    const Bytes other = shared;  // another reference: its bytes must not change
    gather_into(shared, std::span(gathered.data(), 2));
    EXPECT_EQ(shared.view(), expected.substr(0, 3) + expected.substr(0, 2));
    EXPECT_EQ(other.view(), expected.substr(0, 3));
    EXPECT_NE(shared.data(), other.data());
}

}  // namespace
}  // namespace velmor
