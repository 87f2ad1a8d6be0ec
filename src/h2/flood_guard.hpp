#pragma once
// Limits on peer behaviour that costs the server work without producing requests: frames
// that force an answer (SETTINGS, PING), frames that carry nothing (empty DATA), and
// streams that are opened and cancelled at once (rapid reset). None of these is limited
// by an RFC; RFC 9113 §10.5 leaves the answer to abuse to the endpoint, which may end the
// connection with ENHANCE_YOUR_CALM. The figures are far above what real clients do.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "common/rate_window.hpp"
#include "h2/stream_table.hpp"

namespace velmor::h2 {

// Not from an RFC: the window over which each kind of event is counted.
inline constexpr std::chrono::milliseconds kFloodWindow{1000};
// Not from an RFC: per window, the SETTINGS frames (each needs an ACK)...
inline constexpr std::uint32_t kMaxSettingsPerWindow = 100;
// ...the PING frames without ACK (each needs an ACK)...
inline constexpr std::uint32_t kMaxPingsPerWindow = 100;
// ...the DATA frames without data and without END_STREAM...
inline constexpr std::uint32_t kMaxEmptyDataPerWindow = 100;
// ...and the streams cancelled before their response ended: by a peer RST_STREAM while the
// stream still had its record, or refused by the server because the peer was over the
// concurrency limit.
inline constexpr std::uint32_t kMaxResetsPerWindow = 200;

using velmor::RateWindow;

class FloodGuard {
  public:
    // Each returns the connection error to answer with when the event is over its limit.
    std::optional<H2Error> on_settings(Instant now);
    std::optional<H2Error> on_ping(Instant now);
    std::optional<H2Error> on_empty_data(Instant now);
    std::optional<H2Error> on_stream_cancelled(Instant now);

  private:
    RateWindow settings_{kMaxSettingsPerWindow, kFloodWindow};
    RateWindow pings_{kMaxPingsPerWindow, kFloodWindow};
    RateWindow empty_data_{kMaxEmptyDataPerWindow, kFloodWindow};
    RateWindow resets_{kMaxResetsPerWindow, kFloodWindow};
};

}  // namespace velmor::h2
