#pragma once
// Request bodies and receive flow control (RFC 9113 §6.1, §5.2, §6.9): DATA frames are
// charged against the connection and stream receive windows, their bytes parked for the
// stream's consumer, and credit returned with WINDOW_UPDATE in steps of at least half a
// window.
//
// A stream's credit is held back while anything waits for its consumer, so what is buffered
// for a consumer that does not read stays within one stream window. The connection credit
// is not held back for that, so one slow consumer does not stop the other streams; but the
// bytes the connection holds for consumers (parked, or handed over and not yet taken by
// their applications) beyond kConnectionHeldAllowance shrink the connection window by as
// much, so that a connection holds at most its window plus the allowance however many
// streams it parks bytes for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/held_input.hpp"
#include "h2/control_frames.hpp"

namespace velmor::h2 {

// Credit goes back once this much of the connection window is used (half of it).
inline constexpr std::uint32_t kConnectionCreditThreshold = 8'388'608;
// Credit goes back once more than this much of a stream window is used and nothing waits
// for the stream's consumer (half of it).
inline constexpr std::uint32_t kStreamCreditThreshold = 8'388'607;
// Not from an RFC: the body bytes a connection holds for consumers that have not taken
// them, on top of its window, before its credit stops: streams whose applications do not
// read can hold this much before the others share a smaller window. Chosen by measurement
// (see the README's "Under hostile clients"): uploads to applications that read keep their
// throughput, and a connection parking bytes for applications that never read holds at
// most its window plus this.
inline constexpr std::size_t kConnectionHeldAllowance = 4 * 1024 * 1024;

struct ConnectionReceiveWindow {
    // What the peer may still send; with `unacked`, the bytes received and not yet
    // credited, it makes kReceiveWindow.
    std::int64_t window = kReceiveWindow;
    std::uint32_t unacked = 0;
    // The connection's account of body bytes held for consumers (owned by the connection;
    // none when the frame rules run alone).
    const HeldAccount* held = nullptr;
};

// The connection credit due now, if any: the window's ceiling is kReceiveWindow less what
// is held beyond kConnectionHeldAllowance, and credit goes back, up to the ceiling, once
// the peer's window is down to half of it. Never more than was received.
std::optional<cmd::SendWindowUpdate> take_connection_credit(ConnectionReceiveWindow& connection);
// When credit is withheld for bytes held: what the held bytes must fall below for some to
// become due. Nothing when credit is due now or releases alone cannot make it due.
std::optional<std::size_t> connection_credit_level(const ConnectionReceiveWindow& connection);

// A DATA frame routed Data. The outcome's commands are WINDOW_UPDATEs; a stream failure
// resets the stream (its record is already gone or kept as the rules say).
FrameOutcome handle_data_frame(ControlContext& ctx, ConnectionReceiveWindow& connection,
                               const frame::Frame& frame, Instant now);

// The stream credit held back while items waited for a consumer, now that they are
// delivered: one WINDOW_UPDATE per stream with nothing parked and more than the threshold
// unacknowledged. Run after moving parked items into the consumers' channels.
std::vector<cmd::SendWindowUpdate> collect_stream_credits(StreamTable& streams);

}  // namespace velmor::h2
