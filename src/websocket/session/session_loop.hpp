#pragma once
// The accepted phase of a WebSocket session as one coroutine over a transport, the
// application link and the server's shutdown watch, carrying out what AcceptedSessionCore
// decides; the loop's state and the steps of a pass are AcceptedSessionLoop's.
//
// Each pass serves every source that is ready, without waiting: messages decoded from
// the input already buffered go to the application (a full queue parks the message and
// stops reading, nothing else), the application's events become frames, the end of the
// application task is taken up, due timers fire, and the output is written as far as the
// socket takes it. Then the loop suspends until one of its waits completes (socket
// readable or writable, the next deadline, the application's notifier, the shutdown
// watch, and while reading is paused the peer's departure: its end or reset, which waits
// unread behind the bytes the session leaves in the socket). Those waits are for readiness
// only and stay pending from pass to pass (loop_waits.hpp): nothing a wait does consumes
// input, so none can lose a byte or an event. While output is still unwritten the loop
// takes no new input and no new application events, so a peer that stops reading holds
// back the application through its bounded queue rather than growing a buffer here;
// timers and shutdown are still served, so a shutdown's hard stop ends even a session
// whose peer reads nothing.
//
// What the session holds of the peer's input for its application (queued messages, the
// parked one, what is being assembled) is charged to the session's account of held input
// (websocket/inbound_hold.hpp). While its hold has no room (over its floor while the
// process holds as much as it may), reading pauses as for a full queue, and a message's
// inflation waits half-way; the account's wake-up comes through the application's
// notifier. While reading is paused, a transport that asks for it
// (ProbedWhilePausedWebSocketTransport) gets a probe now and then: a client that left
// behind bytes it could not send answers it with a reset.

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/held_input.hpp"
#include "runtime/watch.hpp"
#include "websocket/deflate.hpp"
#include "websocket/session/accepted.hpp"
#include "websocket/session/loop_waits.hpp"
#include "websocket/session/transport.hpp"

namespace velmor::websocket {

// What a value of the server's shutdown watch means for a session.
enum class ShutdownSignal : std::uint8_t { Running, Stop, Restart };

// The session's view of the shutdown watch: the receiver (nothing: never shut down) and
// how its values read.
template <class S>
struct ShutdownWatchRef {
    runtime::WatchReceiver<S>* watch = nullptr;
    ShutdownSignal (*classify)(const S&) = nullptr;
};

// How the accepted phase ended.
struct AcceptedSessionOutcome {
    enum class Ending : std::uint8_t {
        // The session ended in order; `result` is its result (an error for a protocol
        // violation of the peer or a refused application close, whose close was written).
        Stopped,
        // The session broke off (an I/O error, an application error, an event not allowed
        // after the accept); `result` holds the error and no close was written.
        Failed,
    };
    Ending ending = Ending::Stopped;
    VoidResult result;
    std::uint16_t status = 0;  // the session line's status (close code, 1005, 1006)
    std::uint64_t received_bytes = 0;
    std::uint64_t sent_bytes = 0;
    bool app_joined = false;  // the application task's result was taken
    bool close_sent = false;  // the server's close frame reached the transport whole
};

namespace detail {

// Application events taken in one pass at most: the application keeps refilling its queue
// from another thread, and the loop must come back to its timers and input.
inline constexpr int kMaxAppEventsPerPass = 64;
// Output gathered from application events before the loop writes it.
inline constexpr std::size_t kMaxOutputPerPass = 256 * 1024;
// The same while the client lags (its application's send backlog is slow): the frames copy
// the small messages they carry, and a client that reads nothing keeps the copies as well
// as the messages behind them, so they are made a little at a time, as an HTTP/1.1
// response's writer buffers its small pieces.
inline constexpr std::size_t kLaggingOutputPerPass = 16 * 1024;
// Bytes read and written between two suspensions of the loop before it lets the other
// connections of its thread run: a peer that keeps its input full (or reads as fast as the
// application sends) would otherwise never let the loop wait, and the thread would serve
// nobody else.
inline constexpr std::size_t kMaxIoPerTurn = 256 * 1024;
// How long reading stays paused before the first probe, and how far apart the next ones
// are. Not from an RFC: a departed client is noticed about a second after it left, and a
// client that is there gets one ping a second (RFC 6455 §5.5.2 allows a ping at any time).
inline constexpr std::chrono::seconds kProbeAfterPause{1};
inline constexpr std::chrono::seconds kProbePeriod{1};

// Starts a wait of one of the runtime's primitives (a notifier, a watch) as an operation
// of a parallel group, its completion bound to `executor`. Such a wait completes on the
// executor of the handler it is given, and inside a parallel group an operation's handler
// has none: the completion would go through the system executor's thread pool, a futex
// wake and two context switches every time, cancellations included.
template <typename Signature, typename Executor, typename Start>
auto bound_wait(const Executor& executor, Start start) {
    return asio::async_initiate<const asio::experimental::deferred_t&, Signature>(
        [executor, start = std::move(start)](auto handler) mutable {
            start(asio::bind_executor(executor, std::move(handler)));
        },
        asio::experimental::deferred);
}

}  // namespace detail

// What a step of the accepted session leaves the loop to do.
enum class SessionStep : std::uint8_t {
    Continue,  // the pass goes on
    Stop,      // the session ends in order (what the step queued, a close, is written first)
    Fail,      // the session broke off: nothing more is written
};

// The state of one accepted session's loop and the named steps of a pass. The coroutine
// (run_accepted_session) only suspends: it asks for a pass, then starts the waits and
// suspends, or gives way to the thread's other connections. Every step here runs to its
// end without waiting.
//
// `AppLink` is the queue pair the application's side owns (the bridge's WebSocketAppLink):
// the loop only offers it messages, takes its outbound events and waits on it, so it is a
// parameter here and the session layer does not reach up into the bridge.
//
// The steps that never suspend are functions rather than parts of the coroutine's body:
// their locals (events, messages, the write's gather list) then live on the stack while
// they run instead of in the frame for the session's whole life.
template <AcceptedWebSocketTransport Transport, PerMessageDeflateMode Mode, class S, class AppLink>
class AcceptedSessionLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // How a pass ended.
    enum class PassEnd : std::uint8_t {
        Again,  // work is left that needs no wait: pass again
        Wait,   // nothing is ready: start the waits and suspend
        Ended,  // the session is over
    };

    AcceptedSessionLoop(Transport& transport, AppLink& app, Mode mode,
                        const SessionSettings& settings, ShutdownWatchRef<S> shutdown,
                        const asio::any_io_executor& executor)
        : transport_(transport),
          app_(app),
          shutdown_(shutdown),
          held_(std::make_shared<HeldAccount>()),
          core_(std::move(mode), settings, Clock::now(), held_),
          waits_(std::make_shared<detail::LoopWaits>(executor)),
          watching_(shutdown.watch != nullptr) {
        // Its wake-ups (room, and being asked to end past the process's limit) come to the
        // application link, as the application's events do.
        held_->set_wake(&wake_session, &app_, true);
        // The frames its output copies the application's messages into wait for the client
        // as the messages did: charged to the application's send backlog too.
        if constexpr (requires { app.send_backlog(); }) {
            core_.charge_output_to(app.send_backlog());
        }
        core_.push_input(transport_.take_buffered_input());
    }
    AcceptedSessionLoop(const AcceptedSessionLoop&) = delete;
    AcceptedSessionLoop& operator=(const AcceptedSessionLoop&) = delete;
    // Messages still queued for the application keep the account (and the application
    // link, its wake-ups' target, outlives the loop only so long): its wake-ups stop here.
    ~AcceptedSessionLoop() { held_->clear_wake(); }

    // ---- The accepted-session loop ------------------------------------------------------
    // Bytes read and written since the loop last gave way reached the turn's budget.
    bool turn_used_up() const { return io_this_turn_ >= detail::kMaxIoPerTurn; }
    // The loop gives way (or suspends): a new turn begins.
    void begin_turn() { io_this_turn_ = 0; }

    // Serves every source that is ready, without waiting.
    PassEnd serve_pass() {
        const PassEnd end = serve_sources();
        if (end != PassEnd::Wait) {
            return end;
        }
        // A session without room waits for its account's wake-up; when room came meanwhile
        // it passes again instead, as when a paused inflation has room to go on.
        if (held_full_) {
            return arm_held_wake() ? PassEnd::Wait : PassEnd::Again;
        }
        return core_.inflation_paused() ? PassEnd::Again : PassEnd::Wait;
    }

    // Starts the wait of every source that has none pending: each stays pending until it
    // fires (detail::LoopWaits), so only the ones used up since the last suspension start
    // again.
    void start_waits() {
        using asio::experimental::deferred;
        // Departing: only the end of the input is still to come, and readiness says when.
        if ((wants_input() || departing_) && !readable_ &&
            !waits_->pending(detail::LoopSource::Read)) {
            waits_->start(detail::LoopSource::Read, [this](auto handler) {
                transport_.async_wait_io(IoWait::Read, deferred)(std::move(handler));
            });
        }
        if (!out_.empty() && !waits_->pending(detail::LoopSource::Write)) {
            waits_->start(detail::LoopSource::Write, [this](auto handler) {
                transport_.async_wait_io(IoWait::Write, deferred)(std::move(handler));
            });
        }
        if (auto deadline = next_deadline()) {
            waits_->arm_timer(*deadline);
        }
        if (!waits_->pending(detail::LoopSource::App)) {
            waits_->start(detail::LoopSource::App,
                          [this](auto handler) { app_.async_wait_session(std::move(handler)); });
        }
        if (watching_ && !waits_->pending(detail::LoopSource::Watch)) {
            waits_->start(detail::LoopSource::Watch, [this](auto handler) {
                shutdown_.watch->async_changed(std::move(handler));
            });
        }
        if constexpr (DepartureWatchingWebSocketTransport<Transport>) {
            // Started at the first pause and left pending after it: while the watch is off
            // it costs nothing and fires never.
            if (watching_departure_ && !departing_ &&
                !waits_->pending(detail::LoopSource::Departure)) {
                waits_->start(detail::LoopSource::Departure, [this](auto handler) {
                    transport_.async_wait_departure(deferred)(std::move(handler));
                });
            }
        }
    }

    detail::LoopWaits& waits() { return *waits_; }

    // The loop is over: the transport watches nothing more for it.
    void stop_watching() {
        if constexpr (DepartureWatchingWebSocketTransport<Transport>) {
            if (watching_departure_) {
                watching_departure_ = false;
                transport_.watch_departure(false);
            }
        }
    }

    // The outcome once the loop ended and its waits completed.
    AcceptedSessionOutcome finish() {
        outcome_.status = core_.session_status();
        outcome_.received_bytes = core_.received_bytes();
        outcome_.sent_bytes = core_.sent_bytes();
        outcome_.close_sent =
            !failed() && out_.empty() && core_.close_state().close_state() == CloseState::CloseSent;
        return std::move(outcome_);
    }

  private:
    // Every source that is ready, served once (serve_pass).
    PassEnd serve_sources() {
        begin_pass();
        if (follow_shed() != SessionStep::Continue ||
            drain_decoded_frames() != SessionStep::Continue ||
            follow_pause() != SessionStep::Continue || on_app_task_end() != SessionStep::Continue) {
            return PassEnd::Ended;
        }
        // Stopped by a bound with events left: the next pass takes them without waiting
        // (their notifications were used up by the wait before this pass).
        // Skipped while output is unwritten: once this pass writes it, the events that
        // queued meanwhile are taken before the loop waits (their wake-ups may be spent).
        const bool app_events_skipped = !out_.empty();
        bool app_events_left = false;
        if (!app_events_skipped &&
            process_outbound_batch(app_events_left) != SessionStep::Continue) {
            return PassEnd::Ended;
        }
        if (fire_due_timers() != SessionStep::Continue || write_output() != SessionStep::Continue) {
            return PassEnd::Ended;
        }
        if (shed_) {
            // Cut: its close went out as far as the socket took it, and nothing more waits.
            return PassEnd::Ended;
        }
        if ((app_events_left || app_events_skipped) && out_.empty()) {
            return PassEnd::Again;
        }
        return read_pass();
    }

    bool failed() const { return outcome_.ending == AcceptedSessionOutcome::Ending::Failed; }
    SessionStep step_result() const {
        if (failed()) {
            return SessionStep::Fail;
        }
        return drop_now_ ? SessionStep::Stop : SessionStep::Continue;
    }
    void fail_with(VelmorError error) {
        outcome_.ending = AcceptedSessionOutcome::Ending::Failed;
        outcome_.result = std::unexpected(std::move(error));
    }
    bool wants_input() const { return core_.phase() == SessionPhase::Running && !reading_paused(); }
    // The account's wake-up (on any thread): the session looks again, as for the
    // application's events.
    static void wake_session(void* app) { static_cast<AppLink*>(app)->wake_session(); }
    // The application learns the session ended for it; its send side closes.
    void tell_end(Disconnect disconnect) {
        app_.close_outbound();
        app_.deliver_disconnect(AppDisconnect{disconnect.code, std::move(disconnect.reason)});
    }

    void begin_pass() {
        readable_ = waits_->take_readable() || readable_;
        core_.set_clock(Clock::now());
        // Polled on every pass, not only when the wait sees the change: a peer that
        // keeps the input busy never lets the loop wait.
        watch_shutdown();
    }

    // ---- Server shutdown ----------------------------------------------------------------
    void watch_shutdown() {
        if (!watching_) {
            return;
        }
        if (waits_->watch_closed()) {
            watching_ = false;  // its sender is gone: it has nothing more to say
            return;
        }
        const ShutdownSignal signal = shutdown_.classify(shutdown_.watch->current());
        if (signal != ShutdownSignal::Running) {
            watching_ = false;
            initiate_server_shutdown(signal == ShutdownSignal::Restart);
        }
    }
    // The server began to shut down: the application is told and the close is queued;
    // the hard stop follows graceful_shutdown later.
    void initiate_server_shutdown(bool restart) {
        tell_end(core_.on_shutdown(Clock::now(), restart));
    }

    // ---- Inbound frames -----------------------------------------------------------------
    // Messages from the input already buffered, to the application. While the
    // application's queue is full (by count or by bytes) nothing more is decoded, or read:
    // the peer's input stays in the socket (or, over HTTP/2, in the stream's window), not
    // inflated here. While the session's hold has no room, a message being inflated waits
    // half-way (it goes on once there is room), and nothing more is read either.
    SessionStep drain_decoded_frames() {
        app_full_ = false;
        update_hold();
        while (core_.phase() == SessionPhase::Running) {
            if (!core_.holds_parked() && !app_.has_room()) {
                app_full_ = true;
                break;
            }
            auto event = core_.next_inbound();
            if (!event) {
                break;
            }
            if (auto* message = std::get_if<InboundMessage>(&*event)) {
                if (!deliver_to_application(*message)) {
                    break;
                }
                continue;
            }
            auto& end = std::get<InboundEnd>(*event);
            tell_end(std::move(end.disconnect));
            if (end.error) {
                app_.abort_app();
                outcome_.result = std::unexpected(std::move(*end.error));
            }
        }
        return step_result();
    }
    // One message to the application's queue; false when the queue did not take it
    // (parked until there is room, or refused for good, which breaks the session off).
    bool deliver_to_application(InboundMessage& message) {
        AppMessage delivery{message.kind, std::move(message.payload), std::move(message.held)};
        const OfferResult offered = app_.try_deliver(delivery);
        if (offered == OfferResult::Full) {
            core_.park(InboundMessage{delivery.kind, std::move(delivery.payload),
                                      std::move(delivery.held)});
            return false;
        }
        if (offered == OfferResult::Closed) {
            // Nobody will ever take it: the session breaks off rather than pretend the
            // message was delivered.
            WebSocketError error = WebSocketError::of(WebSocketErrorKind::ReceiveChannelClosed);
            error.frame_kind = delivery.kind;
            fail_with(VelmorError(std::move(error)));
            return false;
        }
        return true;
    }

    // ---- Held input -----------------------------------------------------------------------
    // Whether the session's hold has room: for more input, and for the growth a paused
    // inflation waits for. Only when the account alone has none does the application's
    // waiting in receive() matter; while it does not wait, its next wait wakes the session.
    void update_hold() {
        InboundHold& hold = core_.hold();
        const std::size_t wanted = core_.inflation_wants();
        hold.set_starving(false);
        if (!hold.has_room_for(wanted)) {
            hold.set_starving(app_.receiver_waiting(true));
        }
        held_full_ = !hold.has_room_for(wanted);
    }
    // Asks for the account's wake-up once the hold has room; false when it has already.
    bool arm_held_wake() {
        // A session whose application starves may take more up to the limit: it waits for
        // the process to fall below that.
        return held_->arm_room(InboundHold::level_for(core_.inflation_wants()),
                               core_.hold().starving() ? kHeldInputLimit : kHeldInputBound);
    }

    // ---- Shedding -----------------------------------------------------------------------
    // The process, past its limit on held input, asked the session to end because it holds
    // the most: it closes, 1009 when most of what it holds is a message being assembled (too
    // big for now), else 1008 (its application does not take what it is sent); what was
    // queued for the application is dropped, and the application learns of the end. The
    // pass writes the close as far as the socket takes it and the session ends.
    SessionStep follow_shed() {
        if (shed_ || core_.phase() != SessionPhase::Running || !held_->shed_requested()) {
            return SessionStep::Continue;
        }
        shed_ = true;
        const bool assembling = 2 * core_.hold().assembling() >= held_->held();
        app_.drop_inbound();
        tell_end(core_.shed(assembling ? session_close_code::kMessageTooBig
                                       : session_close_code::kPolicyViolation));
        return step_result();
    }

    // ---- Paused reading -----------------------------------------------------------------
    // Why the loop reads nothing while the session runs. Every reason is named here, so that
    // entering and leaving the pause (follow_pause) is one path whatever the reason: the
    // application's queue is full (a message may wait parked for it), the session holds as
    // much of the peer's input as it may for now, or the peer left and only the end of its
    // input is still to be taken.
    bool reading_paused() const {
        return app_full_ || core_.holds_parked() || held_full_ || departing_;
    }

    // Entering or leaving the pause, once the pass knows whether reading is paused. While it
    // is, the peer's end or reset waits behind the bytes left unread, so the transport
    // watches for the peer's departure meanwhile. Once it is seen the session ends as it
    // would have when a read reached that end; what the peer sent before it is dropped, as
    // nobody is left to answer it.
    SessionStep follow_pause() {
        update_hold();  // what the pass decoded may have used the room up
        // A pong waits unread while the server does not read, or cannot come while the
        // connection withholds the credit for it: not the peer's doing.
        bool withheld = false;
        if constexpr (CreditWithholdingWebSocketTransport<Transport>) {
            withheld = transport_.input_withheld();
        }
        const bool hold_keepalive =
            core_.phase() == SessionPhase::Running && (reading_paused() || withheld) && !departing_;
        if (hold_keepalive != keepalive_held_) {
            keepalive_held_ = hold_keepalive;
            core_.hold_keepalive(hold_keepalive, Clock::now());
        }
        if constexpr (ProbedWhilePausedWebSocketTransport<Transport>) {
            // Probes while the pause lasts, the first a while after it began.
            if (core_.phase() != SessionPhase::Running || !reading_paused() || departing_) {
                next_probe_.reset();
            } else if (!next_probe_) {
                next_probe_ = Clock::now() + detail::kProbeAfterPause;
            }
        }
        if constexpr (DepartureWatchingWebSocketTransport<Transport>) {
            const bool paused = core_.phase() == SessionPhase::Running && reading_paused();
            if (paused != watching_departure_) {
                watching_departure_ = paused;
                transport_.watch_departure(paused);
            }
            departing_ = waits_->take_departed() || departing_;
            if (departing_ && core_.phase() == SessionPhase::Running) {
                take_departure();
            }
        }
        return step_result();
    }
    void take_departure() {
        auto end = transport_.try_read_end();
        if (!end) {
            fail_with(std::move(end.error()));
            return;
        }
        if (end->kind == TransportRead::Kind::WouldBlock) {
            readable_ = false;  // the end is still on its way: wait until it can be read
            return;
        }
        take_input_end(*end);
    }

    // ---- Outbound messages --------------------------------------------------------------
    // One event of the application's; false when the session broke off.
    bool handle_outbound_event(AppOutbound& event) {
        if (auto* send = std::get_if<AppSend>(&event)) {
            VoidResult appended = core_.send_message(send->kind, std::move(send->payload));
            if (!appended) {
                fail_with(std::move(appended.error()));
            }
        } else if (auto* close = std::get_if<AppClose>(&event)) {
            VoidResult queued = core_.close_from_application(close->code, close->reason.span());
            if (!queued) {
                // Refused (invalid code, long reason): closed with 1011 instead, and the
                // application, whose send side closes, is stopped.
                app_.close_outbound();
                app_.abort_app();
                outcome_.result = std::move(queued);
            }
        } else {
            // An event that has no place after the accept is the application's failure,
            // answered as one (1011 and the session's line); the application, which may
            // well go on, is stopped.
            (void)core_.close_from_application(session_close_code::kInternalError, {});
            app_.close_outbound();
            app_.abort_app();
            outcome_.result = std::unexpected(std::move(std::get<AppUnexpected>(event).error));
        }
        return !failed();
    }
    // The application's events, within the pass's bounds; `left` is set when a bound
    // stopped it with events left.
    SessionStep process_outbound_batch(bool& left) {
        const std::size_t output_limit = pass_output_limit();
        for (int taken = 0; core_.phase() == SessionPhase::Running && !failed(); ++taken) {
            if (taken == detail::kMaxAppEventsPerPass || core_.output_size() >= output_limit) {
                left = true;  // write this much first
                break;
            }
            std::optional<AppOutbound> event;
            if (app_.try_take_outbound(event) != OutboundPoll::Event) {
                break;
            }
            handle_outbound_event(*event);
        }
        return step_result();
    }

    std::size_t pass_output_limit() const {
        if constexpr (requires { app_.send_backlog()->slow(); }) {
            if (app_.send_backlog()->slow()) {
                return detail::kLaggingOutputPerPass;
            }
        }
        return detail::kMaxOutputPerPass;
    }

    // ---- Close handshake ----------------------------------------------------------------
    // The end of the application task, once it has ended.
    SessionStep on_app_task_end() {
        if (outcome_.app_joined) {
            return SessionStep::Continue;
        }
        auto result = app_.app_result();
        if (!result) {
            return SessionStep::Continue;
        }
        outcome_.app_joined = true;
        // Its last events were queued before it ended: they go out ahead of the close that
        // its end means.
        std::optional<AppOutbound> event;
        while (core_.phase() == SessionPhase::Running &&
               app_.try_take_outbound(event) == OutboundPoll::Event) {
            if (!handle_outbound_event(*event)) {
                break;
            }
            event.reset();
        }
        if (failed()) {
            return SessionStep::Fail;
        }
        if (*result) {
            core_.application_returned();
        } else {
            // RFC 6455 §7.4.1: 1011, the server met a condition that kept it from going on;
            // the peer learns the session ended rather than seeing the connection drop. The
            // session's result is the application's error.
            (void)core_.close_from_application(session_close_code::kInternalError, {});
            outcome_.result = std::unexpected(std::move(result->error()));
        }
        return SessionStep::Continue;
    }

    // ---- Timers -------------------------------------------------------------------------
    // The earliest moment a timer is due: the core's, or the next probe.
    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> deadline = core_.next_deadline();
        if (next_probe_ && (!deadline || *next_probe_ < *deadline)) {
            deadline = next_probe_;
        }
        return deadline;
    }
    SessionStep fire_due_timers() {
        const auto now = Clock::now();
        if (next_probe_ && *next_probe_ <= now) {
            // Output on its way shows as well whether the peer is there.
            if (out_.empty() && !core_.has_output()) {
                core_.queue_probe();
            }
            next_probe_ = now + detail::kProbePeriod;
        }
        auto deadline = core_.next_deadline();
        if (!deadline || *deadline > now) {
            return SessionStep::Continue;
        }
        switch (core_.on_timer(now)) {
            case TimerOutcome::Nothing:
            case TimerOutcome::PingQueued:
                break;
            case TimerOutcome::PongMissed:
                tell_end(Disconnect{session_close_code::kAbnormal,
                                    Bytes::from_static(kPingTimeoutReason)});
                app_.abort_app();
                drop_now_ = true;
                break;
            case TimerOutcome::HardStop:
                // The graceful time is over: the peer gets nothing more.
                app_.abort_app();
                drop_now_ = true;
                break;
        }
        return step_result();
    }

    // ---- Write --------------------------------------------------------------------------
    // Takes the core's output once the last is written, and writes it as far as the
    // socket takes it without waiting; an I/O error breaks the session off. Stop once
    // the session's last frame (its close) is written.
    SessionStep write_output() {
        if (out_.empty() && (core_.has_output() || core_.phase() == SessionPhase::Closing)) {
            out_ = core_.take_output();
        }
        while (!out_.empty()) {
            std::array<std::span<const std::uint8_t>, FrameOutput::kMaxGather> pieces;
            const std::size_t count = out_.gather(pieces);
            auto n = transport_.try_write(WritePieces(pieces.data(), count));
            if (!n) {
                fail_with(std::move(n.error()));
                return SessionStep::Fail;
            }
            if (*n == 0) {
                break;
            }
            io_this_turn_ += *n;
            out_.consume(*n);
        }
        if (out_.empty() && core_.phase() == SessionPhase::Ended) {
            return SessionStep::Stop;
        }
        return SessionStep::Continue;
    }

    // ---- Read pass ----------------------------------------------------------------------
    // While the peer keeps sending, input already waiting in the transport is taken
    // without a wait; once a read finds nothing, readiness says when.
    PassEnd read_pass() {
        if (!readable_ || !out_.empty() || !wants_input()) {
            return PassEnd::Wait;
        }
        const bool arrived = handle_transport_read();
        if (step_result() != SessionStep::Continue) {
            return PassEnd::Ended;
        }
        return arrived ? PassEnd::Again : PassEnd::Wait;
    }
    // One read without waiting; true when bytes arrived. The end of the input ends the
    // session (drop_now_); an I/O error breaks it off.
    bool handle_transport_read() {
        auto read = read_once();
        if (!read) {
            fail_with(std::move(read.error()));
            return false;
        }
        switch (read->kind) {
            case TransportRead::Kind::Data:
                if (read->read_into != 0) {
                    io_this_turn_ += read->read_into;
                    core_.commit_input(read->read_into);
                } else {
                    io_this_turn_ += read->data.size();
                    core_.push_input(std::move(read->data));
                }
                readable_ = !read->drained;
                return true;
            case TransportRead::Kind::WouldBlock:
                readable_ = false;
                return false;
            case TransportRead::Kind::End:
            case TransportRead::Kind::InputClosed:
            case TransportRead::Kind::Reset:
                take_input_end(*read);
                return false;
        }
        return false;
    }
    // The end of the peer's input ends the session (drop_now_).
    void take_input_end(TransportRead& end) {
        switch (end.kind) {
            case TransportRead::Kind::End:
                // No close frame came, so there is none to answer.
                tell_end(core_.on_input_end());
                break;
            case TransportRead::Kind::InputClosed:
                // The stream's input went away with its connection: only the
                // application's send side is left to close.
                (void)core_.on_input_end();
                app_.close_outbound();
                break;
            case TransportRead::Kind::Reset:
                tell_end(core_.on_input_reset(std::move(end.reason)));
                break;
            case TransportRead::Kind::Data:
            case TransportRead::Kind::WouldBlock:
                return;  // no end
        }
        drop_now_ = true;
    }
    Result<TransportRead> read_once() {
        if constexpr (DirectReadWebSocketTransport<Transport>) {
            if (auto room = core_.input_room(); !room.empty()) {
                return transport_.try_read_into(room);
            }
        }
        return transport_.try_read();
    }

    Transport& transport_;
    AppLink& app_;
    ShutdownWatchRef<S> shutdown_;
    // The session's account of held input; queued messages share it, so it may outlive the
    // loop.
    std::shared_ptr<HeldAccount> held_;
    AcceptedSessionCore<Mode> core_;
    std::shared_ptr<detail::LoopWaits> waits_;
    AcceptedSessionOutcome outcome_;
    FrameOutput out_;               // taken from the core, not written yet
    std::size_t io_this_turn_ = 0;  // bytes read and written since the loop last gave way
    bool watching_ = false;
    bool app_full_ = false;            // the application's queue takes no message now
    bool held_full_ = false;           // the session's hold has no room for more input
    bool shed_ = false;                // cut past the process's limit: ends after this pass
    bool keepalive_held_ = false;      // the core's pong deadline waits (Keepalive::hold)
    bool watching_departure_ = false;  // the transport watches for the peer's departure
    bool departing_ = false;           // the peer left: only the end of its input is read
    bool drop_now_ = false;
    // When the next probe is due, while reading is paused (over a probed transport).
    std::optional<Clock::time_point> next_probe_;
    // The transport may hold input: read before waiting. Cleared once a read finds
    // nothing or takes everything there was; set again by a completed read wait.
    bool readable_ = true;
};

template <AcceptedWebSocketTransport Transport, PerMessageDeflateMode Mode, class S, class AppLink>
asio::awaitable<AcceptedSessionOutcome> run_accepted_session(Transport& transport, AppLink& app,
                                                             Mode mode, SessionSettings settings,
                                                             ShutdownWatchRef<S> shutdown) {
    using Loop = AcceptedSessionLoop<Transport, Mode, S, AppLink>;
    const auto executor = co_await asio::this_coro::executor;
    Loop loop(transport, app, std::move(mode), settings, shutdown, executor);
    // The loop drains its waits before it returns, also when its task is cancelled: it
    // must not throw from a suspension while waits are pending.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    bool cancelled = false;

    for (;;) {
        // (No co_await inside a condition: g++ 12 miscompiles it.)
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            break;
        }
        if (loop.turn_used_up()) {
            // Give way to the thread's other connections; this session's own work waits
            // behind what is ready for them, and nothing of it is lost.
            loop.begin_turn();
            co_await asio::post(executor, asio::use_awaitable);
            continue;  // (the cancellation state is read again)
        }
        const typename Loop::PassEnd end = loop.serve_pass();
        if (end == Loop::PassEnd::Ended) {
            break;
        }
        if (end == Loop::PassEnd::Again) {
            continue;
        }
        loop.start_waits();
        loop.begin_turn();
        co_await loop.waits().suspend();
    }

    // Every wait completes before the loop's frame, and the transport it used, can go.
    loop.stop_watching();
    loop.waits().cancel_all();
    while (loop.waits().any_pending()) {
        co_await loop.waits().suspend();
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (cancelled) {
        // What a suspension of the cancelled task would have thrown.
        throw asio::system_error(asio::error::operation_aborted);
    }
    co_return loop.finish();
}

}  // namespace velmor::websocket
