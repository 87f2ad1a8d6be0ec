#pragma once
// The state one HTTP request shares between the application's receive()/send() callables
// (loop thread) and the request's response driver (the connection's network thread).
//
// Send side: events go into a queue until the response streams, then into a bounded channel
// of 32 (send() waits while it is full). The queue is bounded too: an application that sends
// faster than a slow client reads (the driver has not yet seen the response stream) would
// otherwise grow it without limit, so once it holds 32 events later sends go to the channel
// and wait there. Every send, the application's completion and the end of the request wake
// the driver through one notifier, and the driver then takes what is ready without waiting;
// so the driver never races an operation that consumes input.
//
// Receive side: the body (none, whole, or a channel of StreamInput items behind an async
// lock), and the request's end: once the body has been delivered, receive() answers
// "http.disconnect" only when the response is complete or the connection is lost.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/smallvec_deque.hpp"
#include "http/events.hpp"
#include "http/request_driver.hpp"
#include "http/request_input.hpp"
#include "py/asyncio_bridge.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notifier.hpp"

namespace velmor::bridge {

using http::HttpOutboundEvent;

// Events a streaming response's channel holds before send() waits.
inline constexpr std::size_t kOutboundChannelCapacity = 32;
// Events the queue holds before sends move to the channel (our bound, not from an RFC: the
// same as the channel, so at most 64 events of a response wait in memory).
inline constexpr std::size_t kOutboundQueueLimit = kOutboundChannelCapacity;

// The body stream as receive() consumes it (guarded by the exchange's async mutex).
struct BodyStreamState {
    std::optional<http::BodyReceiver> rx;
    // An item taken for a receive() whose future was cancelled meanwhile: delivered first.
    std::optional<http::StreamInput> pushed_back;
};

using http::AppState;

class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    HttpExchange(py::SharedTaskLocals locals, asio::any_io_executor executor,
                 http::RequestBodySource body);

    const py::SharedTaskLocals& locals() const { return locals_; }
    const asio::any_io_executor& executor() const { return executor_; }

    // ---- driver side (network thread) ----

    // The next event without waiting: queued events first; then the channel while the
    // response streams (its channel is made the first time it is needed), or while the
    // response is `open` (not complete) when the application's sends made the channel
    // because the queue was full.
    std::optional<HttpOutboundEvent> take_ready(bool streaming, bool open);
    // Waits for the next wake-up (send, application end, request end).
    runtime::Notifier& wake() { return wake_; }
    // The application's state and result (meaningful once not Pending).
    AppState app_state();
    VoidResult take_app_result();
    // Takes and drops whatever waits in the outbound channel (a complete response accepts
    // nothing more, but a sender must not stay blocked on a full channel).
    void drop_channel_events();
    // Closes the body channel's receiving end, so a producer still feeding it switches to
    // discarding the rest instead of waiting on an application that stopped reading.
    void close_body();
    // After the request run: later sends raise OSError, queued events are dropped and
    // waiting senders fail.
    void close_send();
    // The response is complete or the connection/stream is lost: receive() may now answer
    // "http.disconnect" (waiting receive() calls complete). Any thread; idempotent.
    void mark_ended();
    // Loop thread, before a receive() future joins disconnect_waiters: false when the
    // request has already ended (answer at once). Otherwise mark_ended() will complete the
    // waiters; it skips the trip to the loop thread when no receive() ever waited, which is
    // the common request.
    bool expect_disconnect_waiter();

    // ---- loop side ----

    // Records the application's outcome and wakes the driver. A Python exception is kept
    // as its text only: its traceback holds the application's frames, they hold send and
    // receive, and those hold this exchange, a cycle through native code that Python's
    // collector cannot see (and nobody would break once the driver is gone). The
    // exception is logged where it is caught, before it gets here.
    void set_app_result(AppState state, VoidResult result);

    // True the first time only: the caller logs the request's failure (any thread).
    bool claim_failure_log() { return !failure_logged_.exchange(true, std::memory_order_relaxed); }

    // send(): queues or channels an event (the channel is made when the queue is full).
    // Returns SendOutcome::Ready when it is in, Full with the event handed back when the
    // channel is full (the caller takes the slow path with `sender`), Closed when the
    // request is over.
    enum class SendOutcome : std::uint8_t { Ready, Full, Closed };
    SendOutcome push_event(HttpOutboundEvent& event,
                           std::optional<runtime::Sender<HttpOutboundEvent>>& sender);

    // Receive side, see http_callables.cpp.
    http::RequestBodySource::Kind body_kind() const { return body_kind_; }
    std::atomic<bool> empty_delivered{false};
    std::mutex full_lock;
    std::optional<Bytes> full_body;
    std::shared_ptr<runtime::AsyncMutex> stream_lock;
    BodyStreamState stream;  // guarded by stream_lock
    std::atomic<bool> body_done{false};  // the whole body was delivered
    std::atomic<bool> disconnected{false};  // a reset or an aborted body: disconnect at once

    // The application's task while it runs (asyncio keeps running tasks only weakly).
    // Loop thread only.
    py::PyRef app_task;

    // Futures of receive() calls waiting for the request's end. Loop thread only; completed
    // by the task mark_ended() posts.
    std::vector<py::PyRef> disconnect_waiters;
    bool ended();

    // Wakes the driver (used by the slow paths, on network threads).
    void wake_driver() { wake_.notify(); }
    // Wakes the driver from the loop thread, batched with the other wake-ups of this loop
    // iteration.
    void wake_driver_from_loop();

private:
    py::SharedTaskLocals locals_;
    asio::any_io_executor executor_;
    http::RequestBodySource::Kind body_kind_;

    std::mutex lock_;
    SmallVecDeque<HttpOutboundEvent, 2> queue_;
    std::optional<runtime::Sender<HttpOutboundEvent>> channel_tx_;
    // Made under lock_ by either side, never replaced; read by the driver only.
    std::optional<runtime::Receiver<HttpOutboundEvent>> channel_rx_;
    // The channel's receiving end once it exists (under lock_), for use outside the lock.
    runtime::Receiver<HttpOutboundEvent>* channel_receiver();
    bool send_closed_ = false;
    AppState app_state_ = AppState::Pending;
    VoidResult app_result_;
    bool ended_ = false;
    bool disconnect_waited_ = false;  // a receive() future may be in disconnect_waiters
    std::atomic<bool> failure_logged_{false};
    runtime::Notifier wake_;
};

}  // namespace velmor::bridge
