/*
 * Converts octets to and from the HPACK Huffman code using generated tables. Encoding looks up one
 * code per octet and packs the bits into bytes; decoding walks a state machine four bits at a time
 * and then judges whether the input stopped at a permitted place.
 */
#include "hpack/huffman.hpp"

namespace velmor::hpack {

std::size_t huffman_encoded_length(std::span<const std::uint8_t> bytes) {
    std::size_t bits = 0;
    for (std::uint8_t b : bytes) {
        bits += kHuffmanCodes[b].bits;
    }
    // Rounds up to whole octets: one 5-bit code gives (5 + 7) / 8 = 1.
    return (bits + 7) / 8;
}

void huffman_encode(BytesMut& out, std::span<const std::uint8_t> bytes) {
    out.reserve(huffman_encoded_length(bytes));
    std::uint64_t acc = 0;  // pending bits, right-aligned
    unsigned pending = 0;   // count of pending bits, always < 8 between symbols
    for (std::uint8_t b : bytes) {
        const HuffmanCode& c = kHuffmanCodes[b];
        // At most 7 bits are pending here and the longest code has 30, so 64 bits cannot overflow.
        acc = (acc << c.bits) | c.code;
        pending += c.bits;
        while (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> pending));
        }
        acc &= (std::uint64_t{1} << pending) - 1;
    }
    if (pending > 0) {
        // RFC 7541 §5.2: pad with the most significant bits of EOS (all ones).
        const unsigned fill = 8 - pending;
        // For "a", code 00011, fill is 3 and the octet becomes 00011111.
        out.push_back(static_cast<std::uint8_t>((acc << fill) | ((1u << fill) - 1)));
    }
}

std::ptrdiff_t huffman_decode(std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::uint8_t* const start = out;
    std::uint8_t state = 0;
    std::uint8_t accept = kHuffmanAccept;
    for (std::uint8_t b : in) {
        // The high nibble goes first, since codes are packed from the most significant bit.
        for (unsigned nibble : {unsigned{b} >> 4, unsigned{b} & 0xfu}) {
            const HuffmanTransition& t = kHuffmanDecode[state][nibble];
            if ((t.flags & kHuffmanFail) != 0) {
                return -1;
            }
            if ((t.flags & kHuffmanSymbol) != 0) {
                *out++ = t.symbol;
            }
            state = t.next;
            accept = t.flags & kHuffmanAccept;
        }
    }
    // Ending at the root is fine, as for empty input; elsewhere the last step must have marked the
    // leftover bits as padding.
    if (state != 0 && accept == 0) {
        return -1;
    }
    return out - start;
}

}  // namespace velmor::hpack
