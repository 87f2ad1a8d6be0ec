#pragma once
// Validation of a peer's SETTINGS (RFC 9113 §6.5): one decoder for the payload, whether it
// arrived in a SETTINGS frame or in the HTTP2-Settings header of an h2c upgrade.

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "frame/frame.hpp"
#include "http/peer_settings.hpp"

namespace velmor::frame {

// RFC 9113 §6.5.1: each setting is a 2-byte identifier and a 4-byte value.
inline constexpr std::size_t kSettingEntrySize = 6;

// The values of a SETTINGS payload that change what the server sends: header table size,
// initial window size and max frame size (each the last one given). Fails with the
// H2Error of the first broken rule: a length not a multiple of 6; ENABLE_PUSH or
// ENABLE_CONNECT_PROTOCOL above 1 or MAX_FRAME_SIZE 0 (at the entry); then, after the last
// entry, an initial window size above 2^31 - 1 or a max frame size outside 2^14..2^24 - 1.
// Unknown identifiers are ignored (RFC 9113 §6.5.2).
Result<PeerSettingsUpdate> decode_settings_payload(std::span<const std::uint8_t> payload);

// A whole SETTINGS frame: stream id not 0 fails first, then a non-empty ACK; an empty ACK
// yields the empty update; otherwise the payload's decoding.
Result<PeerSettingsUpdate> parse_settings(const Frame& frame);

}  // namespace velmor::frame
