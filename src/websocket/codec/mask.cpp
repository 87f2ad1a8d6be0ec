#include "websocket/codec/mask.hpp"

#include <cstring>

namespace velmor::websocket {

void apply_mask(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const MaskKey& key,
                std::size_t phase) {
    const std::size_t n = src.size();
    // The key rotated so that its first byte applies to src[0], repeated over a word. Built
    // through memory, so the byte order of the machine does not matter.
    std::uint8_t pattern[8];
    for (std::size_t i = 0; i < 8; ++i) {
        pattern[i] = key[(phase + i) % 4];
    }
    std::uint64_t word_mask;
    std::memcpy(&word_mask, pattern, 8);

    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, src.data() + i, 8);
        word ^= word_mask;
        std::memcpy(dst.data() + i, &word, 8);
    }
    // A multiple of 8 keeps the phase, so the tail starts at pattern[0].
    for (std::size_t k = 0; i < n; ++i, ++k) {
        dst[i] = static_cast<std::uint8_t>(src[i] ^ pattern[k]);
    }
}

}  // namespace velmor::websocket
