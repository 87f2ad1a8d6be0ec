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

// At most `limit` events in any window of `period` that starts with the first event after
// the previous window ended.
class RateWindow {
  public:
    RateWindow(std::uint32_t limit, std::chrono::steady_clock::duration period)
        : limit_(limit), period_(period) {}

    // Counts one event at `now`; false when it is one too many for the current window.
    bool admit(Instant now);

  private:
    std::uint32_t limit_;
    std::chrono::steady_clock::duration period_;
    Instant window_start_{};
    std::uint32_t count_ = 0;
    bool started_ = false;
};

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
