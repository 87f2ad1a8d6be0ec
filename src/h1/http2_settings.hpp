#pragma once
// The HTTP2-Settings request header of an h2c upgrade (RFC 7540 §3.2.1): a SETTINGS frame
// payload in base64url without padding (RFC 4648 §5).

#include "common/error.hpp"
#include "http/header_values.hpp"
#include "http/peer_settings.hpp"

namespace velmor::h1 {

// Decodes the value of an HTTP2-Settings field into the peer settings it changes.
// Errors: InvalidHttp2SettingsBase64 (a byte outside the base64url alphabet, "=" included,
// or a final group of one character), InvalidHttp2SettingsLength (not a multiple of 6
// bytes), or VelmorError::H2 for a setting value the protocol forbids (RFC 9113 §6.5.2).
// An empty value gives a record with nothing set.
Result<PeerSettingsUpdate> parse_http2_settings(ByteSpan value);

}  // namespace velmor::h1
