#include "common/kept_piece.hpp"

#include <algorithm>

namespace velmor {

namespace {

// Not from an RFC: the first buffer of a gathering. Small enough that a stream holding one
// byte costs little, large enough that a trickle of single bytes reallocates only a few times
// before its buffer is full.
constexpr std::size_t kGatheringStart = 256;

}  // namespace

void gather_into(Bytes& gathered, std::span<const std::uint8_t> more) {
    if (more.empty() || gathered.extend_in_place(more)) {
        return;
    }
    // Twice what it will hold, so that a trickle reallocates a handful of times; never more
    // than a full gathering needs.
    const std::size_t needed = gathered.size() + more.size();
    const std::size_t capacity =
        std::min(std::max(2 * needed, kGatheringStart), std::max(needed, kKeptPieceMin));
    Bytes grown = Bytes::copy_with_room(gathered.span(), capacity);
    (void)grown.extend_in_place(more);
    gathered = std::move(grown);
}

}  // namespace velmor
