#pragma once
// Validation of a peer's SETTINGS frame (RFC 9113 §6.5).

#include "common/error.hpp"
#include "frame/frame.hpp"
#include "http/peer_settings.hpp"

namespace velmor::frame {

// The values of a SETTINGS frame that change what the server sends: header table size,
// initial window size and max frame size (each the last one given). An ACK with an empty
// payload yields the empty update. Fails with the H2Error of the first broken rule: stream
// id not 0; a non-empty ACK; a length not a multiple of 6; ENABLE_PUSH or
// ENABLE_CONNECT_PROTOCOL above 1 or MAX_FRAME_SIZE 0 (at the entry); then, after the last
// entry, an initial window size above 2^31 - 1 or a max frame size outside 2^14..2^24 - 1.
// Unknown identifiers are ignored (RFC 9113 §6.5.2).
Result<PeerSettingsUpdate> parse_settings(const Frame& frame);

}  // namespace velmor::frame
