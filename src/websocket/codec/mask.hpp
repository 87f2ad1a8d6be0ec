#pragma once
// Client-to-server masking (RFC 6455 §5.3): payload byte i is XOR-ed with key byte i mod 4.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmor::websocket {

using MaskKey = std::array<std::uint8_t, 4>;

// Writes src XOR the mask into dst (same length; the spans may be the same memory but must
// not otherwise overlap). `phase` is the index of src[0] within the masked payload, so a
// payload that arrives in several pieces is unmasked piece by piece with a running phase.
// Works 32 bytes at a time, with a byte loop only for the tail.
void apply_mask(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const MaskKey& key,
                std::size_t phase);

}  // namespace velmor::websocket
