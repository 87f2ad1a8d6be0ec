#pragma once
// The state one HTTP request shares between the application's receive()/send() callables
// (loop thread) and the request's response driver (the connection's network thread).
//
// Send side: events go into a queue until the response streams, then into a bounded channel
// of 32 (send() waits while it is full). The queue is bounded too: an application that sends
// faster than a slow client reads (the driver has not yet seen the response stream) would
// otherwise grow it without limit, so once it holds 32 events later sends go to the channel
// and wait there. Those bounds count events; in bytes, the body payloads the application
// sent are charged to the response's send backlog (common/send_backlog.hpp) until they are
// written, wherever they wait on the way, and send() waits while it is over its bound.
// Every send, the application's completion and the end of the request wake the driver
// through one notifier, and the driver then takes what is ready without waiting; so the
// driver never races an operation that consumes input.
//
// Receive side: the body (none, whole, or a channel of StreamInput items behind an async
// lock), and the request's end: once the body has been delivered, receive() answers
// "http.disconnect" only when the response is complete or the connection is lost.
//
// The application's life (state, result, wake-ups, the request's end, admission) is the
// AppRun core it derives from. No Python in this header: protocol engines hold exchanges.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/app_run.hpp"
#include "common/error.hpp"
#include "common/send_backlog.hpp"
#include "common/smallvec_deque.hpp"
#include "http/events.hpp"
#include "http/request_driver.hpp"
#include "http/request_input.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notifier.hpp"

namespace velmor::bridge {

using http::HttpOutboundEvent;

// The response's send backlog and the send() calls that wait for it. Made by the first
// send that charges a piece or must wait (most responses never do).
struct HttpSendState {
    HttpSendState(std::shared_ptr<ConnectionBacklog> connection, std::uint32_t stream_id)
        : backlog(std::move(connection), stream_id) {}
    SendBacklog backlog;
    // The asyncio futures of the send() calls waiting for the backlog, in call order (loop
    // thread only); each is held by an owner that may be let go on any thread.
    std::vector<std::shared_ptr<void>> waiters;
};

// How long after an early HEAD answer (one that went out before the application ended its
// body) the application's body events are still taken and dropped. Not from an RFC: a
// finite body ends well within it (a framework's streamed download made as fast as it can
// be, or short pieces a few tenths of a second apart), so that the application ends its
// response normally and runs its background work, as for a GET; an application that
// streams on for longer (an event stream, which never ends) is told that the request is
// over at its next send past it, as one whose client left, so that it ends within a few
// seconds even while its connection stays open.
inline constexpr std::chrono::seconds kHeadBodyDropWindow{5};
// How long, at most, the dropping goes on once the client has left (its connection closed).
// Not from an RFC: the answer was whole, and a client that closes right after it (a link
// checker's or a monitor's HEAD) has not left in the middle of anything; a body that is
// about to end (a download made as fast as it can be, or one of short pieces a few tenths
// of a second apart) still ends normally, while an event stream is told soon after.
inline constexpr std::chrono::seconds kHeadBodyDropAfterDeparture{2};
// How many answered HEADs' bodies the process drops at once. Not from an RFC: a dropped
// send returns after a turn of the loop, so an application that streams runs at the loop's
// full speed for the whole window, for nobody; a client that asks HEAD of such an
// application as fast as it is answered (on one connection, its requests pipelined or its
// streams concurrent) would otherwise keep up to the loop's bound on abandoned runs doing
// so, and every other client's application would get a thousandth of the loop. Far above
// what link checkers and monitors have in flight; past it, an answered HEAD's application
// is told at its next send that the request is over, as before bodies were dropped.
inline constexpr std::size_t kHeadBodyDropLimit = 64;

// Events a streaming response's channel holds before send() waits.
inline constexpr std::size_t kOutboundChannelCapacity = 32;
// Events the queue holds before sends move to the channel (our bound, not from an RFC: the
// same as the channel, so at most 64 events of a response wait in memory; what their
// payloads hold is bounded in bytes by the send backlog).
inline constexpr std::size_t kOutboundQueueLimit = kOutboundChannelCapacity;

// The body stream as receive() consumes it (guarded by the exchange's async mutex).
struct BodyStreamState {
    std::optional<http::BodyReceiver> rx;
    // An item taken for a receive() whose future was cancelled meanwhile, or the rest of
    // one that did not fit in its event: delivered first.
    std::optional<http::StreamInput> pushed_back;
};

class HttpExchange : public AppRun {
  public:
    // `sends` is the connection's backlog, which this response's is part of; an HTTP/2
    // stream's names `stream_id`, for the connection to park it.
    HttpExchange(std::shared_ptr<const py::TaskLocals> locals, asio::any_io_executor executor,
                 http::RequestBodySource body, RequestAdmission admission = {},
                 std::shared_ptr<ConnectionBacklog> sends = nullptr, std::uint32_t stream_id = 0);

    // ---- driver side (network thread) ----

    // The next event without waiting: queued events first; then the channel while the
    // response streams (its channel is made the first time it is needed), or while the
    // response is `open` (not complete) when the application's sends made the channel
    // because the queue was full.
    std::optional<HttpOutboundEvent> take_ready(bool streaming, bool open);
    // Takes and drops whatever waits in the outbound channel (a complete response accepts
    // nothing more, but a sender must not stay blocked on a full channel).
    void drop_channel_events();
    // Closes the body channel's receiving end, so a producer still feeding it switches to
    // discarding the rest instead of waiting on an application that stopped reading.
    void close_body();
    // After the request run: later sends raise OSError, queued events are dropped and
    // waiting senders fail (also those waiting for the send backlog); while
    // drop_sends_after_answer's window lasts, they are dropped and succeed instead.
    void close_send();
    // A HEAD request's: the response start wakes the driver too, since the answer may go out
    // as soon as its head is known. Before the application starts.
    void wake_on_start() { start_wakes_ = true; }
    // A HEAD answer went out before the application ended its body: once the run has ended,
    // what the application sends of its body (a pathsend and trailers too) is taken and
    // dropped rather than refused, for kHeadBodyDropWindow from now, and for
    // kHeadBodyDropAfterDeparture at most once the connection has ended; a second start is refused
    // as after any end. Nothing is dropped (sends are refused at once) while the process
    // already drops kHeadBodyDropLimit such bodies. Before close_send().
    void drop_sends_after_answer();
    ~HttpExchange();

    // ---- loop side ----

    // send(): queues or channels an event (the channel is made when the queue is full).
    // Returns SendOutcome::Ready when it is in, Full with the event handed back when the
    // channel is full (the caller takes the slow path with `sender`), Closed when the
    // request is over, Dropped when it is over but its events are taken and dropped (see
    // drop_sends_after_answer).
    enum class SendOutcome : std::uint8_t { Ready, Full, Closed, Dropped };
    SendOutcome push_event(HttpOutboundEvent& event,
                           std::optional<runtime::Sender<HttpOutboundEvent>>& sender);
    // The backlog that body payloads are charged to, and the sends that wait for it: made
    // the first time it is needed, and closed with the send side. The backlog shares the
    // exchange's ownership: charged payloads keep both.
    HttpSendState& send_state();
    std::shared_ptr<SendBacklog> send_backlog() {
        return std::shared_ptr<SendBacklog>(shared_from_this(), &send_state().backlog);
    }
    // Whether the send that was just pushed must wait, for the response's backlog or for the
    // connection's (loop thread). Once the response's last event is in, nothing more of it
    // will need the connection's room: its sender waits for its own backlog only.
    bool send_must_wait() const {
        if (!send_state_) {
            return !response_pushed_ && sends_ && sends_->over();
        }
        return response_pushed_ ? send_state_->backlog.must_wait_own()
                                : send_state_->backlog.must_wait();
    }
    // Whether a send that waits waits for its own backlog only (loop thread).
    bool send_waits_own_only() const { return response_pushed_; }
    // Whether what the application sends is dropped rather than refused now that the run is
    // over (see drop_sends_after_answer): a send that waited when it ended succeeds then.
    bool drops_sends();
    // The send state when made (loop thread).
    HttpSendState* existing_send_state() { return send_state_.get(); }

    // Receive side, see http_callables.cpp.
    http::RequestBodySource::Kind body_kind() const { return body_kind_; }
    // (The small fields sit together: every request allocates an exchange, and its size
    // decides which of the allocator's caches serves it.)
    std::atomic<bool> empty_delivered{false};
    std::atomic<bool> body_done{false};     // the whole body was delivered
    std::atomic<bool> disconnected{false};  // a reset or an aborted body: disconnect at once
    // The most one body event carries: the body's read-ahead (RequestBodySource::read_ahead).
    std::size_t body_read_ahead() const { return std::size_t{body_read_ahead_kib_} * 1024; }

  private:
    http::RequestBodySource::Kind body_kind_;
    bool send_closed_ = false;      // under lock_
    bool response_pushed_ = false;  // the response's last event is in (loop thread)
    bool start_wakes_ = false;      // set before the application starts, then only read
    bool drop_counted_ = false;     // one of kHeadBodyDropLimit (under lock_)
    // In KiB, so that it fits beside the flags above without growing the exchange.
    std::uint16_t body_read_ahead_kib_ = 0;

  public:
    // The whole body, the first time (then nothing): receive() of a Full body.
    std::optional<Bytes> take_full_body();
    std::shared_ptr<runtime::AsyncMutex> stream_lock;
    BodyStreamState stream;  // guarded by stream_lock

  private:
    // Guards the send side below and the whole body (one lock for both keeps the exchange
    // within the allocator's small sizes; the body is taken once).
    std::mutex lock_;
    std::optional<Bytes> full_body_;
    SmallVecDeque<HttpOutboundEvent, 2> queue_;
    std::optional<runtime::Sender<HttpOutboundEvent>> channel_tx_;
    // Under lock_, the send side closed: whether `event` is dropped rather than refused.
    bool drops_locked(const HttpOutboundEvent* event);
    // Under lock_ (or at the end): this exchange no longer counts against kHeadBodyDropLimit.
    void uncount_drop_locked();
    // Made by the loop thread under lock_ (only it writes it); the driver reads it under
    // lock_ when it closes the send side. (Owned here rather than shared: every request
    // allocates an exchange, whose size decides which of the allocator's caches serves it.)
    std::unique_ptr<HttpSendState> send_state_;
    std::shared_ptr<ConnectionBacklog> sends_;
    std::uint32_t stream_id_ = 0;
    // Until when the application's body events are dropped once the send side is closed
    // (drop_sends_after_answer), in milliseconds of the steady clock taken modulo 2^32; 0
    // when they are not (under lock_). 32 bits fit beside the stream id, in room the
    // exchange has anyway, and compared as a signed difference with the clock they hold a
    // window of seconds across the clock's wrap.
    std::uint32_t drop_until_ms_ = 0;
    // Made under lock_ by either side, never replaced; read by the driver only.
    std::optional<runtime::Receiver<HttpOutboundEvent>> channel_rx_;
    // Makes both ends (lock_ held) and publishes the receiving end to the driver.
    void make_channel_locked();
    // Mirrors of the queue's length and of the channel's receiving end, written under lock_
    // and read by the driver without it: most of its looks find nothing queued, and a send
    // that lands after such a look wakes the driver, which looks again.
    std::atomic<std::size_t> queued_{0};
    std::atomic<runtime::Receiver<HttpOutboundEvent>*> receiver_{nullptr};
};

}  // namespace velmor::bridge
