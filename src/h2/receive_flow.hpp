#pragma once
// Request bodies and receive flow control (RFC 9113 §6.1, §5.2, §6.9): DATA frames are
// charged against the connection and stream receive windows, their bytes parked for the
// stream's consumer, and credit returned with WINDOW_UPDATE in steps of at least half a
// window.
//
// A stream's credit is held back while anything waits for its consumer, so what is buffered
// for a consumer that does not read stays within one stream window. The connection credit is
// not held back, so one slow consumer does not stop the other streams.

#include <cstdint>
#include <vector>

#include "h2/control_frames.hpp"

namespace velmor::h2 {

// Credit goes back once this much of the connection window is used (half of it).
inline constexpr std::uint32_t kConnectionCreditThreshold = 8'388'608;
// Credit goes back once more than this much of a stream window is used and nothing waits
// for the stream's consumer (half of it).
inline constexpr std::uint32_t kStreamCreditThreshold = 8'388'607;

struct ConnectionReceiveWindow {
    std::int64_t window = kReceiveWindow;
    std::uint32_t unacked = 0;
};

// A DATA frame routed Data. The outcome's commands are WINDOW_UPDATEs; a stream failure
// resets the stream (its record is already gone or kept as the rules say).
FrameOutcome handle_data_frame(ControlContext& ctx, ConnectionReceiveWindow& connection,
                               const frame::Frame& frame, Instant now);

// The stream credit held back while items waited for a consumer, now that they are
// delivered: one WINDOW_UPDATE per stream with nothing parked and more than the threshold
// unacknowledged. Run after moving parked items into the consumers' channels.
std::vector<cmd::SendWindowUpdate> collect_stream_credits(StreamTable& streams);

}  // namespace velmor::h2
