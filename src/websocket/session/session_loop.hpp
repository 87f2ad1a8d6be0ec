#pragma once
// The accepted phase of a WebSocket session as one coroutine over a transport, the
// application link and the server's shutdown watch, carrying out what AcceptedSessionCore
// decides.
//
// Each pass serves every source that is ready, without waiting: messages decoded from
// the input already buffered go to the application (a full queue parks the message and
// stops reading, nothing else), the application's events become frames, the end of the
// application task is taken up, due timers fire, and the output is written as far as the
// socket takes it. Then the loop suspends until one of its waits completes (socket
// readable or writable, the next deadline, the application's notifier, the shutdown
// watch). Those waits are for readiness only and stay pending from pass to pass
// (loop_waits.hpp): nothing a wait does consumes input, so none can lose a byte or an
// event. While output is still unwritten the loop takes no new input and no new
// application events, so a peer that stops reading holds back the application through
// its bounded queue rather than growing a buffer here; timers and shutdown are still
// served, so a shutdown's hard stop ends even a session whose peer reads nothing.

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
#include "runtime/watch.hpp"
#include "websocket/deflate.hpp"
#include "websocket/session/accepted.hpp"
#include "websocket/session/app_link.hpp"
#include "websocket/session/loop_waits.hpp"
#include "websocket/transport.hpp"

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
inline constexpr int max_app_events_per_pass = 64;
// Output gathered from application events before the loop writes it.
inline constexpr std::size_t max_output_per_pass = 256 * 1024;
// Bytes read and written between two suspensions of the loop before it lets the other
// connections of its thread run: a peer that keeps its input full (or reads as fast as the
// application sends) would otherwise never let the loop wait, and the thread would serve
// nobody else.
inline constexpr std::size_t max_io_per_turn = 256 * 1024;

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

template <AcceptedWebSocketTransport Transport, PerMessageDeflateMode Mode, class S>
asio::awaitable<AcceptedSessionOutcome> run_accepted_session(Transport& transport,
                                                             WebSocketAppLink& app, Mode mode,
                                                             SessionSettings settings,
                                                             ShutdownWatchRef<S> shutdown) {
    using Clock = std::chrono::steady_clock;
    using asio::experimental::deferred;

    AcceptedSessionCore<Mode> core(std::move(mode), settings, Clock::now());
    core.push_input(transport.take_buffered_input());
    const auto executor = co_await asio::this_coro::executor;
    auto waits = std::make_shared<detail::LoopWaits>(executor);
    bool watching = shutdown.watch != nullptr;
    // The loop drains its waits before it returns, also when its task is cancelled: it
    // must not throw from a suspension while waits are pending.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    bool cancelled = false;

    AcceptedSessionOutcome outcome;
    FrameOutput out;               // taken from the core, not written yet
    std::size_t io_this_turn = 0;  // bytes read and written since the loop last gave way
    bool app_full = false;         // the application's queue takes no message now
    bool drop_now = false;
    // The transport may hold input: read before waiting. Cleared once a read finds
    // nothing or takes everything there was; set again by a completed read wait.
    bool readable = true;

    auto wants_input = [&] { return core.wants_input() && !app_full; };
    auto fail_with = [&](VelmorError error) {
        outcome.ending = AcceptedSessionOutcome::Ending::Failed;
        outcome.result = std::unexpected(std::move(error));
    };
    auto failed = [&] { return outcome.ending == AcceptedSessionOutcome::Ending::Failed; };
    auto tell_end = [&](Disconnect disconnect) {
        app.close_outbound();
        app.deliver_disconnect(AppDisconnect{disconnect.code, std::move(disconnect.reason)});
    };
    // One event of the application's; false when the session broke off.
    auto take_app_event = [&](AppOutbound& event) {
        if (auto* send = std::get_if<AppSend>(&event)) {
            VoidResult appended = core.send_message(send->kind, std::move(send->payload));
            if (!appended) {
                fail_with(std::move(appended.error()));
            }
        } else if (auto* close = std::get_if<AppClose>(&event)) {
            VoidResult queued = core.close_from_application(close->code, close->reason.span());
            if (!queued) {
                // Refused (invalid code, long reason): closed with 1011 instead, and the
                // application, whose send side closes, is stopped.
                app.close_outbound();
                app.abort_app();
                outcome.result = std::move(queued);
            }
        } else {
            // An event that has no place after the accept is the application's failure,
            // answered as one (1011 and the session's line); the application, which may
            // well go on, is stopped.
            (void)core.close_from_application(session_close_code::internal_error, {});
            app.close_outbound();
            app.abort_app();
            outcome.result = std::unexpected(std::move(std::get<AppUnexpected>(event).error));
        }
        return !failed();
    };

    // One read without waiting; true when bytes arrived. The end of the input ends the
    // session (drop_now); an I/O error breaks it off.
    auto read_input = [&] {
        auto read = [&] {
            if constexpr (DirectReadWebSocketTransport<Transport>) {
                if (auto room = core.input_room(); !room.empty()) {
                    return transport.try_read_into(room);
                }
            }
            return transport.try_read();
        }();
        if (!read) {
            fail_with(std::move(read.error()));
            return false;
        }
        switch (read->kind) {
            case TransportRead::Kind::Data:
                if (read->read_into != 0) {
                    io_this_turn += read->read_into;
                    core.commit_input(read->read_into);
                } else {
                    io_this_turn += read->data.size();
                    core.push_input(std::move(read->data));
                }
                readable = !read->drained;
                return true;
            case TransportRead::Kind::WouldBlock:
                readable = false;
                return false;
            case TransportRead::Kind::End:
                // No close frame came, so there is none to answer.
                tell_end(core.on_input_end());
                break;
            case TransportRead::Kind::InputClosed:
                // The stream's input went away with its connection: only the
                // application's send side is left to close.
                (void)core.on_input_end();
                app.close_outbound();
                break;
            case TransportRead::Kind::Reset:
                tell_end(core.on_input_reset(std::move(read->reason)));
                break;
        }
        drop_now = true;
        return false;
    };
    // The server began to shut down: the application is told and the close is queued;
    // the hard stop follows graceful_shutdown later.
    auto check_shutdown = [&] {
        if (!watching) {
            return;
        }
        if (waits->watch_closed()) {
            watching = false;  // its sender is gone: it has nothing more to say
            return;
        }
        const ShutdownSignal signal = shutdown.classify(shutdown.watch->current());
        if (signal != ShutdownSignal::Running) {
            watching = false;
            tell_end(core.on_shutdown(Clock::now(), signal == ShutdownSignal::Restart));
        }
    };

    // The steps of a pass that never suspend are functions of their own rather than the
    // loop's body: their locals (events, messages, the write's gather list) then live on
    // the stack while they run instead of in the frame for the session's whole life.
    //
    // Messages from the input already buffered, to the application. While the
    // application's queue is full (by count or by bytes) nothing more is decoded, or read:
    // the peer's input stays in the socket (or, over HTTP/2, in the stream's window), not
    // inflated here.
    auto deliver_inbound = [&] {
        app_full = false;
        while (core.phase() == SessionPhase::Running) {
            if (!core.holds_parked() && !app.has_room()) {
                app_full = true;
                break;
            }
            auto event = core.next_inbound();
            if (!event) {
                break;
            }
            if (auto* message = std::get_if<InboundMessage>(&*event)) {
                AppMessage delivery{message->kind, std::move(message->payload)};
                const OfferResult offered = app.try_deliver(delivery);
                if (offered == OfferResult::Full) {
                    core.park(InboundMessage{delivery.kind, std::move(delivery.payload)});
                    break;
                }
                if (offered == OfferResult::Closed) {
                    // Nobody will ever take it: the session breaks off rather than
                    // pretend the message was delivered.
                    WebSocketError error =
                        WebSocketError::of(WebSocketErrorKind::ReceiveChannelClosed);
                    error.frame_kind = delivery.kind;
                    fail_with(VelmorError(std::move(error)));
                    break;
                }
                continue;
            }
            auto& end = std::get<InboundEnd>(*event);
            tell_end(std::move(end.disconnect));
            if (end.error) {
                app.abort_app();
                outcome.result = std::unexpected(std::move(*end.error));
            }
        }
    };
    // The end of the application task, once it has ended.
    auto take_app_end = [&] {
        if (outcome.app_joined) {
            return;
        }
        auto result = app.app_result();
        if (!result) {
            return;
        }
        outcome.app_joined = true;
        // Its last events were queued before it ended: they go out ahead of the close that
        // its end means.
        std::optional<AppOutbound> event;
        while (core.phase() == SessionPhase::Running &&
               app.try_take_outbound(event) == OutboundPoll::Event) {
            if (!take_app_event(*event)) {
                break;
            }
            event.reset();
        }
        if (failed()) {
            return;
        }
        if (*result) {
            core.application_returned();
        } else {
            // RFC 6455 §7.4.1: 1011, the server met a condition that kept it from going on;
            // the peer learns the session ended rather than seeing the connection drop. The
            // session's result is the application's error.
            (void)core.close_from_application(session_close_code::internal_error, {});
            outcome.result = std::unexpected(std::move(result->error()));
        }
    };
    // The application's events, within the pass's bounds; true when a bound stopped it
    // with events left.
    auto take_app_events = [&] {
        for (int taken = 0; core.phase() == SessionPhase::Running && !failed(); ++taken) {
            if (taken == detail::max_app_events_per_pass ||
                core.output_size() >= detail::max_output_per_pass) {
                return true;  // write this much first
            }
            std::optional<AppOutbound> event;
            if (app.try_take_outbound(event) != OutboundPoll::Event) {
                break;
            }
            take_app_event(*event);
        }
        return false;
    };
    // Writes the output taken from the core as far as the socket takes it without
    // waiting; an I/O error breaks the session off.
    auto write_output = [&] {
        while (!out.empty()) {
            std::array<std::span<const std::uint8_t>, FrameOutput::max_gather> pieces;
            const std::size_t count = out.gather(pieces);
            auto n = transport.try_write(WritePieces(pieces.data(), count));
            if (!n) {
                fail_with(std::move(n.error()));
                break;
            }
            if (*n == 0) {
                break;
            }
            io_this_turn += *n;
            out.consume(*n);
        }
    };

    for (;;) {
        // (No co_await inside a condition: g++ 12 miscompiles it.)
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            break;
        }
        if (io_this_turn >= detail::max_io_per_turn) {
            // Give way to the thread's other connections; this session's own work waits
            // behind what is ready for them, and nothing of it is lost.
            io_this_turn = 0;
            co_await asio::post(executor, asio::use_awaitable);
            continue;  // (the cancellation state is read again)
        }
        readable = waits->take_readable() || readable;
        core.set_clock(Clock::now());
        // Polled on every pass, not only when the wait sees the change: a peer that
        // keeps the input busy never lets the loop wait.
        check_shutdown();

        // ---- Messages from the input already buffered --------------------------------
        deliver_inbound();
        if (failed()) {
            break;
        }

        // ---- The end of the application task ------------------------------------------
        take_app_end();
        if (failed()) {
            break;
        }

        // ---- The application's events --------------------------------------------------
        // Stopped by a bound with events left: the next pass takes them without waiting
        // (their notifications were used up by the wait before this pass).
        // Skipped while output is unwritten: once this pass writes it, the events that
        // queued meanwhile are taken before the loop waits (their wake-ups may be spent).
        const bool app_events_skipped = !out.empty();
        const bool app_events_left = !app_events_skipped && take_app_events();
        if (failed()) {
            break;
        }

        // ---- Deadlines -----------------------------------------------------------------
        const auto now = Clock::now();
        if (auto deadline = core.next_deadline(); deadline && *deadline <= now) {
            switch (core.on_timer(now)) {
                case TimerOutcome::Nothing:
                case TimerOutcome::PingQueued:
                    break;
                case TimerOutcome::PongMissed:
                    tell_end(Disconnect{session_close_code::abnormal,
                                        Bytes::from_static(ping_timeout_reason)});
                    app.abort_app();
                    drop_now = true;
                    break;
                case TimerOutcome::HardStop:
                    // The graceful time is over: the peer gets nothing more.
                    app.abort_app();
                    drop_now = true;
                    break;
            }
        }
        if (drop_now) {
            break;
        }

        // ---- Output --------------------------------------------------------------------
        if (out.empty() && (core.has_output() || core.phase() == SessionPhase::Closing)) {
            out = core.take_output();
        }
        write_output();
        if (failed()) {
            break;
        }
        if (out.empty() && core.phase() == SessionPhase::Ended) {
            break;
        }

        // ---- Wait for readiness --------------------------------------------------------
        if ((app_events_left || app_events_skipped) && out.empty()) {
            continue;
        }
        // While the peer keeps sending, input already waiting in the transport is taken
        // without a wait; once a read finds nothing, readiness says when.
        if (readable && out.empty() && wants_input()) {
            const bool arrived = read_input();
            if (failed() || drop_now) {
                break;
            }
            if (arrived) {
                continue;
            }
        }
        // Each source's wait stays pending until it fires (detail::LoopWaits); only the
        // ones used up since the last suspension start again.
        if (wants_input() && !readable && !waits->pending(detail::LoopSource::Read)) {
            waits->start(detail::LoopSource::Read, [&](auto handler) {
                transport.async_wait_io(IoWait::Read, deferred)(std::move(handler));
            });
        }
        if (!out.empty() && !waits->pending(detail::LoopSource::Write)) {
            waits->start(detail::LoopSource::Write, [&](auto handler) {
                transport.async_wait_io(IoWait::Write, deferred)(std::move(handler));
            });
        }
        if (auto deadline = core.next_deadline()) {
            waits->arm_timer(*deadline);
        }
        if (!waits->pending(detail::LoopSource::App)) {
            waits->start(detail::LoopSource::App,
                         [&](auto handler) { app.async_wait_session(std::move(handler)); });
        }
        if (watching && !waits->pending(detail::LoopSource::Watch)) {
            waits->start(detail::LoopSource::Watch,
                         [&](auto handler) { shutdown.watch->async_changed(std::move(handler)); });
        }
        io_this_turn = 0;
        co_await waits->suspend();
    }

    // Every wait completes before the loop's frame, and the transport it used, can go.
    waits->cancel_all();
    while (waits->any_pending()) {
        co_await waits->suspend();
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (cancelled) {
        // What a suspension of the cancelled task would have thrown.
        throw asio::system_error(asio::error::operation_aborted);
    }

    outcome.status = core.session_status();
    outcome.received_bytes = core.received_bytes();
    outcome.sent_bytes = core.sent_bytes();
    outcome.close_sent =
        !failed() && out.empty() && core.close_state().close_state() == CloseState::CloseSent;
    co_return outcome;
}

}  // namespace velmor::websocket
