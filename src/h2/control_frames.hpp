#pragma once
// The rules every client frame passes first, and the frames that act on the connection
// rather than on a request: SETTINGS, PING, GOAWAY, WINDOW_UPDATE, RST_STREAM, PRIORITY,
// PUSH_PROMISE (RFC 9113 §5, §6). A frame goes in, the answer comes out as writer commands
// for the connection task to execute directly, or as a failure; nothing here writes.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame/frame.hpp"
#include "h2/flood_guard.hpp"
#include "h2/stream_table.hpp"
#include "h2/writer_command.hpp"

namespace velmor::h2 {

enum class GracefulShutdown : std::uint8_t {
    NotDraining,  // no shutdown signal, no peer GOAWAY
    Draining,     // the peer sent GOAWAY: no deadline of our own
    Deadline,     // the server is shutting down: open streams get until the deadline
};

// The PINGs the server sent of its own accord (it probes a client it has stopped reading)
// whose ACK has not come yet. An ACK that answers one is the server's own doing, so it is
// not counted against the client's PING limit; ACKs beyond them count as before.
struct OwnPings {
    // Every probe carries this; its ACK carries it back (RFC 9113 §6.7).
    static constexpr std::array<std::uint8_t, 8> kPayload = {'l', 'i', 'v', 'e',
                                                             'n', 'e', 's', 's'};
    std::uint64_t unanswered = 0;

    // Whether an ACK with `opaque_data` answers one of them (which is then answered).
    bool answered_by(const std::array<std::uint8_t, 8>& opaque_data) {
        if (unanswered == 0 || opaque_data != kPayload) {
            return false;
        }
        --unanswered;
        return true;
    }
};

// The parts of the connection state these rules read and change.
struct ControlContext {
    StreamTable& streams;
    FloodGuard& flood;
    bool& settings_received;
    GracefulShutdown& graceful;
    bool header_block_open = false;
    // Every DATA frame the server has written on the connection (the WINDOW_UPDATE limit).
    std::uint64_t data_frames_sent = 0;
    // The connection's own PINGs, when it sends any.
    OwnPings* own_pings = nullptr;
};

// What to do for one frame, in this order: discard the writer-ingress batches of
// `drop_ingress_stream`, execute `commands` directly on the writer, then the failure.
struct FrameOutcome {
    std::vector<WriterCommand> commands;
    std::optional<PeerFailure> failure;
    std::optional<std::uint32_t> drop_ingress_stream;
    // The stream failure refuses a stream over the concurrency limit: counted by
    // FloodGuard::on_stream_over_limit, not as a reset the peer caused.
    bool over_concurrency_limit = false;

    static FrameOutcome of(PeerFailure f) {
        FrameOutcome o;
        o.failure = std::move(f);
        return o;
    }
};

// Where a frame goes after the rules every frame passes.
enum class FrameRoute : std::uint8_t {
    Fail,          // the outcome holds a connection failure
    Ignore,        // unknown type (RFC 9113 §5.5)
    Control,       // handle_control_frame
    Data,          // the request-body rules
    Headers,       // the header-block rules
    Continuation,  // the header-block rules
};

// RFC 9113 §6.10: while a header block is open only its CONTINUATION frames may come;
// §3.4: the first frame after the preface is a SETTINGS frame without ACK (sets
// `settings_received`).
FrameRoute route_frame(ControlContext& ctx, const frame::Frame& frame, FrameOutcome& out);

// A frame routed Control. `now` drives the flood limits.
FrameOutcome handle_control_frame(ControlContext& ctx, const frame::Frame& frame, Instant now);

}  // namespace velmor::h2
