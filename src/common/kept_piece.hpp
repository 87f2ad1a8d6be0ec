#pragma once
// Input kept for later (an HTTP/2 stream's parked DATA, an HTTP/1.1 body's pieces queued for
// the application, a WebSocket frame still arriving) is a slice of the buffer it was read
// into, and a slice keeps that whole buffer alive: a client that sends a byte per packet, or a
// byte behind every 16 KB of padding or chunk extensions, would otherwise have the server
// hold a read buffer, and a queue entry, for every byte it sent. One rule for every queue
// that keeps input: a piece is kept as it came only when it is large and fills at least half
// of the buffer it keeps alive; the bytes of any other piece are copied, gathered with the
// small pieces before it where the queue allows. So what a queue holds costs at most about
// twice the bytes it carries, however a client cuts its input, and the bytes each queue is
// charged for (common/held_input.hpp) are what it costs.

#include <cstddef>
#include <span>

#include "common/bytes.hpp"

namespace velmor {

// Not from an RFC: pieces from this size on may be kept as they came, and small ones are
// gathered up to it. It is the largest HTTP/2 frame a client may send by default and the
// size from which a WebSocket frame is received into a buffer of its own, so bulk input
// passes as it came.
inline constexpr std::size_t kKeptPieceMin = 16 * 1024;

// Whether `piece` may be kept as it came: it is large, and keeping it keeps alive at most
// twice its size.
inline bool kept_as_is(const Bytes& piece) {
    return piece.size() >= kKeptPieceMin && piece.block_capacity() <= 2 * piece.size();
}

// `piece` as a queue that does not gather keeps it: itself, or a copy of exactly its bytes.
inline Bytes kept_alone(Bytes piece) {
    return kept_as_is(piece) ? std::move(piece) : Bytes::copy_from(piece.span());
}

// Appends `more` to `gathered`, a piece this function made (or an empty one): in place while
// its buffer has room, else into a new buffer twice as large, so that gathering costs a copy
// of each byte and at most twice the bytes gathered. The caller starts a new piece once
// `gathered` holds kKeptPieceMin (gathering_full).
void gather_into(Bytes& gathered, std::span<const std::uint8_t> more);

// Whether a piece gathered so far takes no more (the next small piece starts a new one).
inline bool gathering_full(const Bytes& gathered) {
    return gathered.size() >= kKeptPieceMin;
}

}  // namespace velmor
