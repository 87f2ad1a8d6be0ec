#pragma once
// The close handshake of an accepted WebSocket session (RFC 6455 §5.5.1, §7), as pure state:
// which close frame the server sends (the first one decided wins), the code the session
// reports, and the end of the session at server shutdown with its hard stop. The session
// loop asks; nothing here writes or waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "websocket/app_events.hpp"

namespace velmor::websocket {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// now + `limit`, or 30 years ahead when that cannot be represented: a deadline that never
// comes in practice, without overflowing the clock.
SteadyTime deadline_after(SteadyTime now, SteadyDuration limit);

// The close code that answers a session error: 1002 for a peer's protocol error and for
// the HTTP/1.1, HTTP/2 and PROXY error kinds; 1011 for every other error.
std::uint16_t close_code_for_error(const VelmorError& error);

// Progress of the close handshake.
enum class CloseState : std::uint8_t {
    Open,         // no close queued or sent
    CloseQueued,  // a close frame is queued and not yet taken for writing
    CloseSent,    // the queued close frame was taken for its final write
    Closed,       // the session ended without a handshake (missed pong, stream reset)
};

// Who decided first that the session ends with a close frame.
enum class CloseInitiator : std::uint8_t {
    None,
    Peer,    // the peer's close frame, answered by an echo
    Server,  // the application, a protocol error of the peer, or shutdown
};

class AcceptedWebSocketState {
  public:
    // Queues a close with `code` and `reason` unless one is queued or sent already (that
    // one stays: a second close frame is never sent; only the code to report changes).
    // An invalid code ("websocket close code is invalid") or a reason over 123 bytes
    // ("websocket close reason must not exceed 123 bytes") is refused in every state and
    // changes nothing.
    VoidResult queue_close_if_open(std::uint16_t code, std::span<const std::uint8_t> reason,
                                   CloseInitiator by = CloseInitiator::Server);
    // Queues the empty close (0x88 0x00), the answer to a peer's close without a code.
    void queue_empty_close_if_open(CloseInitiator by = CloseInitiator::Peer);

    // The peer's close frame (code 1005 when it carried none): the answer to send (an
    // echo of the code without reason, or the empty close) is queued unless the server
    // closed first, and the code to report becomes the peer's.
    void on_peer_close(std::uint16_t code);
    // The session ends with `code` as its status, whatever was reported before (the
    // peer's input ended without a close frame: 1005). Nothing is queued.
    void report_code(std::uint16_t code) { code_to_report_ = code; }
    // The session ends without a close handshake: nothing queued is sent, nothing more
    // will be; the code to report is 1006.
    void mark_closed();

    // Encodes the pending close into `frame` (emptied first) and returns its bytes, then
    // the state is CloseSent; nothing when none is pending.
    std::optional<Bytes> take_pending_close_frame(BytesMut& frame);

    CloseState close_state() const { return state_; }
    CloseInitiator initiator() const { return initiator_; }
    bool has_pending_close() const { return state_ == CloseState::CloseQueued; }
    // 0 while nothing was decided.
    std::uint16_t code_to_report() const { return code_to_report_; }
    // The status of the session's access line: the code to report; else 1006 after
    // mark_closed; else 1005.
    std::uint16_t session_status() const;

  private:
    struct PendingClose {
        std::optional<std::uint16_t> code;  // nothing: the empty close
        Bytes reason;
    };
    std::optional<PendingClose> pending_;
    std::uint16_t code_to_report_ = 0;
    CloseState state_ = CloseState::Open;
    CloseInitiator initiator_ = CloseInitiator::None;
};

// The server's shutdown as seen by one accepted session: the close it sends (1001 Going
// Away, or 1012 on restart) and the hard stop: once `timeout_graceful_shutdown` has passed
// since the shutdown began, the session ends whatever the peer or the application do.
class ShutdownDeadline {
  public:
    // The shutdown reached this session at `now`. Gives the close code to queue and to
    // tell the application. A second call keeps the first deadline.
    std::uint16_t begin(SteadyTime now, SteadyDuration graceful, bool restart);
    bool begun() const { return deadline_.has_value(); }
    // When the hard stop is due, or nothing before the shutdown.
    std::optional<SteadyTime> deadline() const { return deadline_; }
    // True once the graceful time is over: the loop stops waiting and drops the session.
    bool hard_stop_due(SteadyTime now) const { return deadline_ && now >= *deadline_; }

  private:
    std::optional<SteadyTime> deadline_;
};

}  // namespace velmor::websocket
