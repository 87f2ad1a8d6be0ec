#pragma once
// The HPACK Huffman code (RFC 7541 §5.2 and Appendix B). The tables are generated from the
// RFC text by tools/gen_hpack_tables.py.

#include <array>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"

namespace velmor::hpack {

struct HuffmanCode {
    std::uint32_t code;  // aligned on the least significant bit
    std::uint8_t bits;
};

// One step of the decoder: from an inner node of the code tree (the state), four bits.
struct HuffmanTransition {
    std::uint8_t next;    // the state after the four bits (0 = root)
    std::uint8_t symbol;  // the octet completed by these bits, when kSymbol is set
    std::uint8_t flags;
};
inline constexpr std::uint8_t kHuffmanSymbol = 1;  // one octet was completed
inline constexpr std::uint8_t kHuffmanFail = 2;    // the bits reached EOS
// The bits since the last completed octet are 1 to 7 one-bits (or none): a valid end.
inline constexpr std::uint8_t kHuffmanAccept = 4;

#include "hpack/huffman_data.inc"

// The Huffman-coded length of `bytes` in whole octets.
std::size_t huffman_encoded_length(std::span<const std::uint8_t> bytes);
// Appends the code of `bytes`, padded with one-bits to a whole octet.
void huffman_encode(BytesMut& out, std::span<const std::uint8_t> bytes);
// Decodes `in` to `out`, which must have room for 2 * in.size() bytes (codes are at least
// 5 bits long, so that is more than enough). Returns the number of octets written, or -1
// for EOS inside the string or padding that is not 0 to 7 one-bits (RFC 7541 §5.2).
std::ptrdiff_t huffman_decode(std::span<const std::uint8_t> in, std::uint8_t* out);

}  // namespace velmor::hpack
