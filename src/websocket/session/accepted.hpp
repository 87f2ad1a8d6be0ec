#pragma once
// The whole accepted phase of a WebSocket session as one pure state machine: the codec,
// the deflate mode, the close handshake, the keepalive, the shutdown deadline and the
// output batch, behind the handful of events a coroutine loop sees (input from the peer,
// events and the end of the application, timers, shutdown). The loop carries out what
// this decides: it writes take_output(), delivers messages and disconnects to the
// application, and ends when phase() says so. Nothing here waits or does I/O.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/held_input.hpp"
#include "websocket/codec/decode.hpp"
#include "websocket/deflate.hpp"
#include "websocket/inbound_hold.hpp"
#include "websocket/session/close_state.hpp"
#include "websocket/session/inbound.hpp"
#include "websocket/session/keepalive.hpp"
#include "websocket/session/outbound.hpp"

namespace velmor::websocket {

struct SessionSettings {
    std::optional<std::uint64_t> message_size_limit;  // message_size_limit(configured)
    std::optional<SteadyDuration> ping_interval;      // nothing or zero: off
    std::optional<SteadyDuration> ping_timeout;       // nothing or zero: off
    SteadyDuration graceful_shutdown;                 // timeout_graceful_shutdown
};

// The application is told the session ended (websocket.disconnect).
struct Disconnect {
    std::uint16_t code;
    Bytes reason;
};

// What the peer's input means for the application.
struct InboundMessage {
    WebSocketFrameKind kind;
    Bytes payload;
    // The message's charge of held input, until the application takes it.
    HeldBytes held;
};
// The session ends for the application: tell it, close its send side; with `error` (a
// protocol violation of the peer) abort it too and end with that error once the output,
// which holds the close, is written.
struct InboundEnd {
    Disconnect disconnect;
    std::optional<VelmorError> error;
};
using InboundEvent = std::variant<InboundMessage, InboundEnd>;

// The reason of the disconnect the application gets when the pong deadline passes.
inline constexpr std::string_view kPingTimeoutReason = "ping timeout";

// What a deadline meant.
enum class TimerOutcome : std::uint8_t {
    Nothing,     // not due yet
    PingQueued,  // a ping is in the output
    PongMissed,  // ended with 1006: disconnect (1006, kPingTimeoutReason), abort; no close
    HardStop,    // the graceful time after shutdown is over: drop the session now
};

enum class SessionPhase : std::uint8_t {
    Running,
    Closing,  // a close is queued: write the output (the close comes last), then end
    Ended,    // nothing more is written; end now
};

template <PerMessageDeflateMode Mode>
class AcceptedSessionCore {
  public:
    // `now` is the accept time; the first ping is due an interval later. What the session
    // holds of the peer's input is charged to `held` (none: nothing is charged).
    AcceptedSessionCore(Mode mode, const SessionSettings& settings, SteadyTime now,
                        std::shared_ptr<HeldAccount> held = nullptr)
        : mode_(std::move(mode)),
          codec_(settings.message_size_limit),
          keepalive_(settings.ping_interval, settings.ping_timeout, now),
          graceful_(settings.graceful_shutdown),
          clock_(now),
          hold_(std::move(held)) {}

    // ---- The peer ------------------------------------------------------------------
    // The transport pushes what it reads (over HTTP/1.1 first the bytes that followed the
    // upgrade request).
    void push_input(Bytes segment) {
        note_frame_bytes();
        codec_.push_segment(std::move(segment));
        charge_assembling();
    }
    // Where a transport that can read into given memory puts its next read: the rest of a
    // large frame, in that frame's own buffer (empty: push_input a segment instead).
    std::span<std::uint8_t> input_room() { return codec_.direct_room(); }
    // n bytes were read into input_room().
    void commit_input(std::size_t n) {
        note_frame_bytes();
        codec_.commit_direct(n);
    }
    // False once the peer closed or broke the protocol, or while a message is parked:
    // the loop then stops reading, so the application's channel bounds what is buffered.
    bool wants_input() const { return phase_ == SessionPhase::Running && !reader_.has_parked(); }
    // The time the frames decoded from now on count at, against the budgets of frames that
    // do no work (inbound.hpp); set once per pass.
    void set_clock(SteadyTime now) {
        clock_ = now;
        reader_.set_clock(now);
    }
    // The next event for the application from the input already buffered, or nothing
    // when more input is needed or a message's inflation paused for room (see hold()).
    // Pings are answered into the output on the way. A message carries its charge.
    std::optional<InboundEvent> next_inbound();
    // What the session holds of the peer's input: whether it has room for more (the loop
    // reads nothing while it has none, and a message's inflation pauses), and what is
    // charged for what is being assembled.
    InboundHold& hold() { return hold_; }
    const InboundHold& hold() const { return hold_; }
    // A message's inflation paused for room: next_inbound goes on with it.
    bool inflation_paused() const { return mode_.paused(); }
    // The room (InboundHold::has_room_for) a paused inflation waits for; 0 without one.
    std::size_t inflation_wants() const { return mode_.wanted_room(); }
    // A message given back by park() waits for the application.
    bool holds_parked() const { return reader_.has_parked(); }
    // The application's channel is full: next_inbound() gives this message again.
    void park(InboundMessage message);
    // The peer ended its side without a close frame: 1005 for the application, no close.
    Disconnect on_input_end();
    // The peer's stream was reset (`reason` says how): 1006 for the application, no close.
    Disconnect on_input_reset(Bytes reason);

    // ---- The application -----------------------------------------------------------
    // websocket.send. Sent in order before any close queued by the application's end;
    // dropped once the session closes otherwise. Fails only when compression fails.
    VoidResult send_message(WebSocketFrameKind kind, PayloadBytes payload);
    // websocket.close: the session closes; a refused close (invalid code, long reason)
    // closes with 1011 and gives the refusal as the session's error (abort the app).
    VoidResult close_from_application(std::uint16_t code, std::span<const std::uint8_t> reason);
    // The application task returned without error: its messages still queued go out, then
    // the close 1000 (unless a close was decided before).
    void application_returned();

    // ---- Time and shutdown ---------------------------------------------------------
    // The earliest moment on_timer() has something to do, or nothing.
    std::optional<SteadyTime> next_deadline() const;
    TimerOutcome on_timer(SteadyTime now);
    // An empty ping that only shows whether the peer is still there: written while reading
    // is paused, it draws a reset from a peer whose socket is closed. Unlike the
    // keepalive's pings it awaits no pong (a pong that answers it is read like any).
    void queue_probe() { batch_.append_ping(); }
    // Reading is paused by the server (`held`) or goes on again: while it is, a pong may wait
    // unread, so the pong deadline waits too (Keepalive::hold).
    void hold_keepalive(bool held, SteadyTime now) {
        if (held) {
            keepalive_.hold(now);
        } else {
            keepalive_.resume(now);
        }
    }
    // The process, past its limit on held input, asked the session to end: it holds the
    // most. Nothing more is decoded, a parked message is dropped, and the close `code`
    // (1009: its message is too big for now; 1008: its application does not take what it
    // is sent) is queued; gives the disconnect for the application.
    Disconnect shed(std::uint16_t code);
    // The server is stopping (restart: restarting): gives the disconnect for the
    // application (1001, or 1012) and queues the same close; the session ends once it is
    // written, and at the latest graceful_shutdown after `now`.
    Disconnect on_shutdown(SteadyTime now, bool restart);

    // ---- Output and result ---------------------------------------------------------
    bool has_output() const { return !batch_.empty() || state_.has_pending_close(); }
    // Bytes of frames waiting in the output (the pending close not counted).
    std::size_t output_size() const { return batch_.size(); }
    // The copies its output makes are charged to `backlog` (OutboundBatch::charge_copies_to).
    void charge_output_to(std::shared_ptr<SendBacklog> backlog) {
        batch_.charge_copies_to(std::move(backlog));
    }
    // Everything to write now, in order; in the Closing phase the close comes last and the
    // session is Ended afterwards.
    FrameOutput take_output();
    SessionPhase phase() const { return phase_; }
    const AcceptedWebSocketState& close_state() const { return state_; }
    std::uint16_t session_status() const { return state_.session_status(); }
    std::uint64_t received_bytes() const { return reader_.received_bytes(); }
    std::uint64_t sent_bytes() const { return batch_.sent_bytes(); }

  private:
    Compressor* compressor();
    // What is being assembled (input not decoded yet, the open message, a frame's own
    // buffer, inflation's output) is charged as it is now.
    void charge_assembling() { hold_.set_assembling(codec_.buffered_bytes() + mode_.held_bytes()); }
    // Input is about to arrive: when it continues a frame, the peer shows it is there
    // (Keepalive::on_frame_bytes).
    void note_frame_bytes() {
        if (codec_.within_frame()) {
            keepalive_.on_frame_bytes(clock_);
        }
    }
    // The server closes the session with `code` (nothing once it is not running); gives the
    // disconnect for the application.
    Disconnect close_from_server(std::uint16_t code);
    void start_closing() {
        if (phase_ == SessionPhase::Running) {
            phase_ = SessionPhase::Closing;
        }
    }

    Mode mode_;
    WebSocketCodec codec_;
    AcceptedWebSocketState state_;
    Keepalive keepalive_;
    ShutdownDeadline shutdown_;
    InboundReader reader_;
    OutboundBatch batch_;
    SteadyDuration graceful_;
    SessionPhase phase_ = SessionPhase::Running;
    // The time of the loop's pass (set_clock).
    SteadyTime clock_{};
    // The close queued is the 1000 after the application returned: the messages it sent
    // before returning still go out ahead of it.
    bool closing_after_return_ = false;
    InboundHold hold_;
};

extern template class AcceptedSessionCore<PerMessageDeflateDisabled>;
extern template class AcceptedSessionCore<PerMessageDeflateEnabled>;

}  // namespace velmor::websocket
