/*
 * Counts peer events in rate windows and returns a connection error once a window refuses one.
 * Every limit goes through check; what differs is which window an event is charged to and which
 * events pass uncounted. The guard only reports, so callers must act on the result.
 */
#include "h2/flood_guard.hpp"

namespace velmor::h2 {

namespace {
std::optional<H2Error> check(RateWindow& window, Instant now, H2ErrorKind kind) {
    if (window.admit(now)) {
        return std::nullopt;
    }
    return H2Error::of(kind);
}
}  // namespace

std::optional<H2Error> FloodGuard::on_settings(Instant now) {
    return check(settings_, now, H2ErrorKind::SettingsFlood);
}
std::optional<H2Error> FloodGuard::on_ping(Instant now) {
    return check(pings_, now, H2ErrorKind::PingFlood);
}
std::optional<H2Error> FloodGuard::on_empty_data(Instant now) {
    return check(empty_data_, now, H2ErrorKind::EmptyDataFlood);
}
std::optional<H2Error> FloodGuard::on_stream_cancelled(Instant now, Instant opened_at) {
    // Age decides: a cancel 3 ms after opening is charged, one at exactly 10 ms is not.
    if (now - opened_at >= kEarlyCancelAge) {
        return std::nullopt;
    }
    return check(resets_, now, H2ErrorKind::ResetFlood);
}
std::optional<H2Error> FloodGuard::on_stream_refused(Instant now) {
    return check(resets_, now, H2ErrorKind::ResetFlood);
}
std::optional<H2Error> FloodGuard::on_stream_over_limit(Instant now) {
    if (!settings_acknowledged_) {
        return on_inert_frame(now);
    }
    return on_stream_refused(now);
}
std::optional<H2Error> FloodGuard::on_settings_ack(Instant now) {
    if (!settings_acknowledged_) {
        settings_acknowledged_ = true;
        return std::nullopt;
    }
    return on_inert_frame(now);
}

std::optional<H2Error> FloodGuard::on_priority(Instant now) {
    return check(priorities_, now, H2ErrorKind::PriorityFlood);
}
std::optional<H2Error> FloodGuard::on_inert_frame(Instant now) {
    return check(inert_, now, H2ErrorKind::InertFrameFlood);
}
std::optional<H2Error> FloodGuard::on_window_update(Instant now, std::uint64_t data_frames_sent) {
    // Both counters run for the whole connection, so unused credit carries over. After 3 DATA
    // frames, 6 updates pass uncounted and the 7th goes to the window.
    if (earned_window_updates_ < data_frames_sent * kWindowUpdatesPerDataFrame) {
        ++earned_window_updates_;
        return std::nullopt;
    }
    return check(unearned_window_updates_, now, H2ErrorKind::WindowUpdateFlood);
}

}  // namespace velmor::h2
