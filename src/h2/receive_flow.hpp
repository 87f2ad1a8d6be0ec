#pragma once
// Request bodies and receive flow control (RFC 9113 §6.1, §5.2, §6.9): DATA frames are
// charged against the connection and stream receive windows, their bytes parked for the
// stream's consumer, and credit returned with WINDOW_UPDATE.
//
// A stream's credit is held back while anything waits for its consumer, so what is buffered
// for a consumer that does not read stays within one stream window (kStreamReceiveWindow)
// beyond the read-ahead handed to it, and it comes back in steps of half a window.
//
// The connection's credit is what bounds its input, so the connection reads everything it
// granted and always hears its client's WINDOW_UPDATE, PING, SETTINGS, RST_STREAM and
// GOAWAY, whatever the process holds. The window the client still has is charged to the
// connection's account of held input (common/held_input.hpp) as if its bytes had arrived:
// a DATA frame moves its bytes from that charge to the stream's, and the application taking
// them releases them. The connection grants more only while its account is under
// kConnectionCreditFloor or the process has room under its bound, so a
// thousand connections never have more than the bound outstanding beyond their floors. On
// top of that the bytes the connection holds for consumers (parked, or handed over and not
// yet taken by their applications) beyond kConnectionHeldAllowance shrink its window by as
// much, so one connection holds at most its window plus the allowance however many streams
// it parks bytes for. A stream whose application waits in receive() with nothing to take
// gets a window of kStarvingWindow whatever the bound, until the process reaches
// kHeldCreditLimit: it must never wait on the others. Its neighbours can spend that credit
// only within their own stream windows, which they have used once their applications stop
// taking. Credit is granted only while a stream still receives a body: a connection whose
// client has nothing to send holds no more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/held_input.hpp"
#include "h2/control_frames.hpp"

namespace velmor::h2 {

// RFC 9113 §6.9.2: the connection window every connection starts with.
inline constexpr std::int64_t kInitialConnectionWindow = 65'535;
// What a connection may always have outstanding, its window and what it holds together,
// whatever the process holds: the protocol's initial window, which it cannot take back
// anyway. (Its account's floor, kHeldInputFloor, is one byte more.)
inline constexpr std::size_t kConnectionCreditFloor = kInitialConnectionWindow;
// Credit goes back once more than this much of a stream window is used and nothing waits
// for the stream's consumer (half of it).
inline constexpr std::uint32_t kStreamCreditThreshold = kStreamReceiveWindow / 2 - 1;
// Not from an RFC: the body bytes a connection holds for consumers that have not taken
// them, on top of its window, before its credit shrinks: streams whose applications do not
// read can hold this much before the others share a smaller window. Chosen by measurement
// (see the README's "Under hostile clients"): uploads to applications that read keep their
// throughput, and a connection parking bytes for applications that never read holds at
// most its window plus this.
inline constexpr std::size_t kConnectionHeldAllowance = 4 * 1024 * 1024;
// Not from an RFC: the connection window a starving stream is given whatever the bound (and
// the allowance) say: its application's read-ahead, so that it gets a full piece at a time.
inline constexpr std::int64_t kStarvingWindow = 512 * 1024;
// Not from an RFC: a window under one frame of the default size: a client that has no more
// than this cannot be blamed for a body that does not arrive.
inline constexpr std::int64_t kMinUsefulWindow = 16'384;

struct ConnectionReceiveWindow {
    // What the peer may still send.
    std::int64_t window = kInitialConnectionWindow;
    // The connection's account of body bytes held for consumers (owned by the connection;
    // none when the frame rules run alone).
    const HeldAccount* held = nullptr;
    // `window`, charged to the connection's account (none: nothing is charged): what the
    // peer may still send counts towards the bound as if it were held already.
    HeldBytes granted;

    // Debits the window for `length` received bytes, of which `kept` were moved from
    // `granted` to what holds them already (InboundStream::park_charged_to); false on
    // underflow (RFC 9113 §6.9.1: the peer sent more than it was allowed).
    bool charge(std::uint32_t length, std::size_t kept = 0) {
        if (window < length) {
            return false;
        }
        window -= length;
        granted.shrink(length - kept);
        return true;
    }
    // Raises the window by `n` (a WINDOW_UPDATE of `n` is to be sent).
    void grant(std::uint32_t n) {
        window += n;
        granted.grow(n);
    }
};

// What the connection's credit depends on besides its window.
struct CreditOutlook {
    std::size_t account_held = 0;  // the connection's account, its granted window included
    std::size_t process_room = 0;  // what the process may take before its bound
    std::size_t limit_room = 0;    // what it may take before its limit
    // The connection's share of the bound: what its account may reach (see
    // connection_credit_share).
    std::size_t share = kHeldInputBound;
    bool receiving = false;  // a stream still receives a body
    bool starving = false;   // a stream's application waits for body bytes
};

// A connection's share of the bound when `holders` connections hold credit beyond their
// floor (itself among them or not, `holding`): each may let its account, window and what
// it holds together, grow to the bound divided among them, and always to its floor. So a
// connection that took the whole window while it was alone is credited no more than its
// share once others upload too, and as its client uses the window the room goes to them.
std::size_t connection_credit_share(std::size_t holders, bool holding);

struct CreditDecision {
    std::optional<cmd::SendWindowUpdate> update;
    // The window stays at or under half of what the allowance allows: more is due once
    // the connection's consumers take bytes, the process has room (`room_limited`: the
    // bound is what held it back) or a stream starts starving.
    bool wants_more = false;
    bool room_limited = false;
    // A starving stream's window was held back by the process's limit: more is due once
    // the process falls below it.
    bool limit_held_back = false;
};

// What the allowance lets the connection window be: kReceiveWindow less what the connection
// holds for consumers beyond kConnectionHeldAllowance.
std::int64_t connection_credit_ceiling(const ConnectionReceiveWindow& connection);
// The connection credit due now, if any (see the file's comment). Without a limit of the
// bound's, credit goes back once the window is down to half of what the allowance allows,
// up to all of it; held back by the bound, it goes back as far as the room allows.
CreditDecision take_connection_credit(ConnectionReceiveWindow& connection,
                                      const CreditOutlook& outlook);
// The credit of the server's preface: the window up to kReceiveWindow, as far as the
// process has `process_room` and the connection's `share` allows. Nothing when none.
std::optional<cmd::SendWindowUpdate> take_preface_credit(ConnectionReceiveWindow& connection,
                                                         std::size_t process_room,
                                                         std::size_t share = kHeldInputBound);

// A DATA frame routed Data. The outcome's commands are the stream's WINDOW_UPDATEs (the
// connection's come with the egress); a stream failure resets the stream (its record is
// already gone or kept as the rules say).
FrameOutcome handle_data_frame(ControlContext& ctx, ConnectionReceiveWindow& connection,
                               const frame::Frame& frame, Instant now);

// The stream credit held back while items waited for a consumer, now that they are
// delivered: one WINDOW_UPDATE per stream with nothing parked and more than the threshold
// unacknowledged. Run after moving parked items into the consumers' channels.
std::vector<cmd::SendWindowUpdate> collect_stream_credits(StreamTable& streams);

}  // namespace velmor::h2
