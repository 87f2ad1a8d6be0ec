#pragma once
// The answer of a handshake scanner (PROXY header, protocol detection) when the bytes
// buffered so far do not decide: how the socket reader must read before asking again.
//
// The reader loop is the same for every scanner:
//   1. Ask the scanner about everything buffered (the scanners are pure and cheap; they
//      always look at the buffer from its first byte).
//   2. On `ReadMore`: make sure the buffer has room for at least `min_buffered - size`
//      more bytes (grow it if needed), read once into the spare room, limited to
//      `read_cap` bytes when one is given. End of stream: fail with `ProxyErrorKind`
//      `on_eof`. A socket error: `VelmorError::Io`. Then go to 1.
//   3. Any other answer ends the loop.
// A single read may bring fewer bytes than `min_buffered` asks for; asking again is
// always correct, since the scanner answers `ReadMore` until enough bytes are there.

#include <cstddef>
#include <optional>

#include "common/error.hpp"

namespace velmor::proxy {

struct ReadMore {
    // The scanner needs at least this many buffered bytes to decide.
    std::size_t min_buffered = 0;
    // Upper bound for the next single read; none: whatever fits the spare room.
    std::optional<std::size_t> read_cap;
    // The error when the stream ends before the scanner has decided. It depends on the
    // stage the scanner is in (before the first 12 bytes, inside a v1 line, inside a v2
    // header, before any request byte, during detection, before the HTTP/2 preface).
    ProxyErrorKind on_eof = ProxyErrorKind::ClosedBeforePreamble;

    friend bool operator==(const ReadMore&, const ReadMore&) = default;
};

}  // namespace velmor::proxy
