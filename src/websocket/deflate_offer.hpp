#pragma once
// permessage-deflate negotiation (RFC 7692 §5, §7.1): reads the client's offers from its
// sec-websocket-extensions headers and picks the first one the server can honour exactly.
// An offer whose parameters the server cannot honour is declined, never accepted with a
// parameter silently ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::websocket {

// RFC 7692 §7.1.2: window sizes are given as 8 to 15 bits.
inline constexpr std::uint8_t kMinDeflateWindowBits = 8;
inline constexpr std::uint8_t kMaxDeflateWindowBits = 15;

// What the server agreed to for one session. The server always resets both directions per
// message, so both no_context_takeover parameters are always part of the answer.
struct DeflateAgreement {
    // RFC 7692 §7.1.2.1: the largest LZ77 window the server's compressor may use.
    std::uint8_t server_max_window_bits = kMaxDeflateWindowBits;
    // The offer named server_max_window_bits, so the answer must name the value used.
    bool announce_server_window = false;

    // The sec-websocket-extensions value of the accept answer.
    std::string response_value() const;

    friend bool operator==(const DeflateAgreement&, const DeflateAgreement&) = default;
};

// `header_values`: every sec-websocket-extensions value of the request, in order. Gives the
// agreement for the first permessage-deflate offer whose parameters are all known, given
// at most once and with valid values; nothing when there is none (the session then runs
// without compression). client_max_window_bits is honoured as it stands: the inflater
// always has a 15-bit window, which reads data made with any smaller one. A header value
// that breaks the extension-list grammar is used up to the element before the fault.
std::optional<DeflateAgreement> negotiate_per_message_deflate(
    std::span<const std::string_view> header_values);

}  // namespace velmor::websocket
