#pragma once
// Limits on peer behaviour that costs the server work without producing requests: frames
// that force an answer (SETTINGS, PING), frames that carry nothing (empty DATA), frames
// that change nothing (PRIORITY, WINDOW_UPDATE the server's DATA did not call for, unknown
// types, acknowledgements nobody asked for), and streams that end before their response
// does: opened and cancelled at once (rapid reset), or requests the server must reset
// itself. None of these is limited by an RFC; RFC 9113 §10.5 leaves the answer to abuse to
// the endpoint, which may end the connection with ENHANCE_YOUR_CALM. The figures are far
// above what real clients do.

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
// ...and the streams that ended before their response, in one count: those the peer
// cancelled early (see kEarlyCancelAge) with RST_STREAM while the stream still had its
// record, and those the server reset itself because of what the peer sent: a malformed
// request, a frame the stream's state does not allow, a stream window overflow, a stream
// over a concurrency limit the peer has acknowledged, or one opened after GOAWAY. A
// request the server refuses costs it as much as one the peer cancels at once (decoding,
// often an application started for nothing), so a client that sends only requests the
// server must reset is a flood too. A real client causes a few of these by mistake, never
// hundreds a second.
// Not counted: a complete answer the server makes (413, 426, 431, 501, 503), even when
// RST_STREAM NO_ERROR follows because the request body had not arrived: that is a response,
// and a client may cause one per request at any rate. Nor are the resets of the server's own
// making: NO_ERROR after a response that did not need the rest of the body, CANCEL for a
// body that stopped arriving (at most one per concurrency slot per timeout), and the
// resets of a response the application broke.
inline constexpr std::uint32_t kMaxResetsPerWindow = 200;
// Not from an RFC: a stream the peer cancels this long after it opened or later does not
// count as a reset. By then the server has normally done what a request costs it (the
// stream's task has begun, its application has been started), so the cancel is a client's
// ordinary change of mind: a deadline that passed, a page left. Rapid reset cancels within
// a round trip of the HEADERS, before any work could begin. Streams cancelled later held a
// concurrency slot for at least this long each, so the concurrency limit bounds them to
// max_concurrent_streams / kEarlyCancelAge a second (10,000 with the default 100 streams):
// no more than the requests of that many slots served at the same pace, and their
// applications, left running, are abandoned runs with a bound of their own.
inline constexpr std::chrono::milliseconds kEarlyCancelAge{10};
// ...the PRIORITY frames: the server does not use them; browsers send a few per page...
inline constexpr std::uint32_t kMaxPrioritiesPerWindow = 1000;
// ...the WINDOW_UPDATE frames beyond what the server's DATA earned (see below): a client
// that grows its windows at stream start, or tops them up early, sends a few...
inline constexpr std::uint32_t kMaxUnearnedWindowUpdatesPerWindow = 1000;
// ...and the other frames that change nothing: unknown types (PRIORITY_UPDATE and
// extensions the server does not speak), SETTINGS acknowledgements, GOAWAY frames and
// RST_STREAM frames for streams that are already gone.
inline constexpr std::uint32_t kMaxInertFramesPerWindow = 1000;
// Not from an RFC: every DATA frame the server writes earns the peer this many
// WINDOW_UPDATE frames outside the limit above, one for the stream and one for the
// connection. A client reading a large body at speed gives back its credit in proportion to
// the DATA it got, so it never reaches the limit however fast it downloads.
inline constexpr std::uint64_t kWindowUpdatesPerDataFrame = 2;

using velmor::RateWindow;

class FloodGuard {
  public:
    // Each returns the connection error to answer with when the event is over its limit.
    std::optional<H2Error> on_settings(Instant now);
    std::optional<H2Error> on_ping(Instant now);
    std::optional<H2Error> on_empty_data(Instant now);
    // The peer cancelled a stream that still had its record, opened at `opened_at`: a
    // reset when it came within kEarlyCancelAge, nothing otherwise.
    std::optional<H2Error> on_stream_cancelled(Instant now, Instant opened_at);
    // The server reset a stream because of the peer's frames (see kMaxResetsPerWindow):
    // counted in the same window as the peer's own resets.
    std::optional<H2Error> on_stream_refused(Instant now);
    // The server refused a stream over its concurrency limit. Counted as a reset once the
    // peer has acknowledged the server's SETTINGS, which carry the limit; before that, as a
    // frame that changes nothing: the limit is unlimited until the peer has seen it
    // (RFC 9113 §6.5.2), so a client may open more streams in its first flight (§6.5.3:
    // the values take effect only when acknowledged), and their refusal is not abuse.
    std::optional<H2Error> on_stream_over_limit(Instant now);
    // A SETTINGS frame with ACK. The first acknowledges the server's own SETTINGS (the only
    // ones it sends); later ones change nothing and count as inert frames.
    std::optional<H2Error> on_settings_ack(Instant now);
    bool settings_acknowledged() const { return settings_acknowledged_; }
    std::optional<H2Error> on_priority(Instant now);
    std::optional<H2Error> on_inert_frame(Instant now);
    // `data_frames_sent`: every DATA frame the server has written on the connection so far.
    std::optional<H2Error> on_window_update(Instant now, std::uint64_t data_frames_sent);

  private:
    RateWindow settings_{kMaxSettingsPerWindow, kFloodWindow};
    RateWindow pings_{kMaxPingsPerWindow, kFloodWindow};
    RateWindow empty_data_{kMaxEmptyDataPerWindow, kFloodWindow};
    RateWindow resets_{kMaxResetsPerWindow, kFloodWindow};
    RateWindow priorities_{kMaxPrioritiesPerWindow, kFloodWindow};
    RateWindow unearned_window_updates_{kMaxUnearnedWindowUpdatesPerWindow, kFloodWindow};
    RateWindow inert_{kMaxInertFramesPerWindow, kFloodWindow};
    // WINDOW_UPDATE frames counted against what the server's DATA earned.
    std::uint64_t earned_window_updates_ = 0;
    bool settings_acknowledged_ = false;
};

}  // namespace velmor::h2
