#include "websocket/codec/mask.hpp"

#include <cstring>

namespace velmor::websocket {

namespace {

// 32 bytes as one value of GCC's vector extension: the compiler emits the widest XOR the
// target has (two SSE2 operations on plain x86-64, one with AVX2) without intrinsics.
using Block = std::uint8_t __attribute__((vector_size(32)));

}  // namespace

void apply_mask(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const MaskKey& key,
                std::size_t phase) {
    const std::size_t n = src.size();
    // The key rotated so that its first byte applies to src[0], repeated over a block. Built
    // through memory, so the byte order of the machine does not matter. A multiple of 4 keeps
    // the phase, so every block and the tail start at pattern[0].
    std::uint8_t pattern[sizeof(Block)];
    for (std::size_t i = 0; i < sizeof pattern; ++i) {
        pattern[i] = key[(phase + i) % 4];
    }
    Block block_mask;
    std::memcpy(&block_mask, pattern, sizeof block_mask);

    std::size_t i = 0;
    for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
        Block block;
        std::memcpy(&block, src.data() + i, sizeof block);
        block ^= block_mask;
        std::memcpy(dst.data() + i, &block, sizeof block);
    }
    for (std::size_t k = 0; i < n; ++i, ++k) {
        dst[i] = static_cast<std::uint8_t>(src[i] ^ pattern[k]);
    }
}

}  // namespace velmor::websocket
