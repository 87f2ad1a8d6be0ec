#pragma once
// What an application has sent and the server has not written yet, per response or
// WebSocket session (SendBacklog) and per connection (ConnectionBacklog): the payloads it
// handed to send() that still wait anywhere between send() and the socket (the send queue,
// the driver's piece in flight, an HTTP/2 stream's writer queue and the connection's
// ingress, a WebSocket session's outbound queue and its unwritten frames). Counted in
// bytes, each piece with kSendPieceCost on top for what holding it costs besides its bytes,
// whatever the number and the size of the pieces.
//
// A payload is charged when the application sends it (http/payload.hpp, charge_to_backlog),
// and the charge goes where the payload goes: it is released when its last copy is gone,
// once it has been written to the socket or dropped. So whatever the protocol does with
// the bytes on the way, a backlog counts exactly the payloads it still holds.
//
// send() charges first and then asks must_wait(). A sender waits, like one on an asyncio
// transport, from a high-water mark down to a low one, so that it wakes for a batch of
// pieces rather than for each; and the marks depend on the client:
//   - until it has shown that it keeps up (it took kKeepUpProof), and whenever it lags (a
//     socket that takes less than it is given: the kernel's buffer for it is full), a
//     sender waits from kLaggingMarks, the marks of asyncio's transports, until its own
//     piece is written: a client that reads nothing costs the marks and one piece;
//   - while it keeps up, the application runs well ahead of the socket (kKeepingUpMarks),
//     so that the writer never waits for the application to make its next piece; a piece
//     larger than the marks goes on once what was sent before it is nearly written: the
//     next piece is made while this one is written.
// Whatever its responses and streams, a connection holds for its client what
// kConnectionMarks allow: a sender whose connection is over them waits too, the response
// start of a new HTTP/2 stream included, so that a hundred streams of a client that does
// not read cost what one does. A stream that waits for its own flow-control window (its
// client paused it) is parked: what it holds counts against its own marks only, so that a
// stream whose client reads is never held back by neighbours that do not.
//
// Holding an application back starts no timer: a client that reads at any pace is never
// cut for it. The marks are not from an RFC.
//
// Charging and releasing happen on any thread (charged on the loop thread, released on
// the network thread that wrote the bytes). A waiting sender is woken through its watch,
// from the thread whose release let it go on, under the connection's lock: a wake-up
// must only hand the work over (post), and the sender checks must_wait() again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace velmor {

// Charged per piece on top of its bytes: the event, the owner that keeps it and its
// place in the queues cost about this much, so the smallest pieces count too.
inline constexpr std::size_t kSendPieceCost = 256;

// A sender waits once a backlog is over `high`, and goes on once it is back within `low`.
struct SendMarks {
    std::size_t high;
    std::size_t low;
};

// One response's or session's marks while its client keeps up, and while it lags (asyncio's
// 64 KiB, so that a 64 KiB piece with its cost still goes out without a wait). Keeping up,
// 512 KiB left ahead of the socket was not always enough for a single HTTP/2 download of
// 64 KiB pieces: its network thread ran dry between the application's batches and paid for
// waking up each time, while half a MiB more per client that reads costs little.
inline constexpr SendMarks kKeepingUpMarks{1024 * 1024, 512 * 1024};
inline constexpr SendMarks kLaggingMarks{64 * 1024 + kSendPieceCost, 16 * 1024};
// What all responses and sessions of one connection hold, but parked streams.
inline constexpr SendMarks kConnectionKeepingUpMarks{2 * 1024 * 1024, 1024 * 1024};
inline constexpr SendMarks kConnectionLaggingMarks{256 * 1024, 128 * 1024};
// What a client must have taken since it last lagged before it counts as keeping up: far
// more than the kernels of a client that reads nothing take (its receive buffer, its
// window), so that such a client never counts, however its kernel buffers for it.
inline constexpr std::size_t kKeepUpProof = 1024 * 1024;

class SendBacklog;

class ConnectionBacklog {
  public:
    ConnectionBacklog() = default;
    ConnectionBacklog(const ConnectionBacklog&) = delete;
    ConnectionBacklog& operator=(const ConnectionBacklog&) = delete;
    ~ConnectionBacklog();

    // Everything its backlogs hold, and what they hold but parked streams.
    std::size_t bytes() const { return total_.load(); }
    std::size_t active() const {
        // Two readings that may straddle a stream being parked: never below nothing.
        const std::size_t total = total_.load();
        const std::size_t parked = parked_.load();
        return total > parked ? total - parked : 0;
    }
    // Until its client has shown that it keeps up, a connection counts as lagging.
    bool lagging() const { return !keeping_up_.load(std::memory_order_relaxed); }
    SendMarks marks() const {
        return lagging() ? kConnectionLaggingMarks : kConnectionKeepingUpMarks;
    }
    // Whether its senders wait: more than its marks allow, parked streams aside.
    bool over() const { return active() > marks().high; }
    // Whether the sender of `b` waits for the connection: as over(), but while the client
    // keeps up, the piece `b` sent last does not count (it is written while the next one
    // is made; a piece larger than the marks still goes out).
    bool over_for(const SendBacklog& b) const { return active_for(b) > marks().high; }

    // The writer's reading of the socket after a write of `wrote` bytes: `unsent` bytes wait
    // in the kernel for the client (TCP: not sent; a Unix socket: not read), and whether the
    // socket took less than it was given (`blocked`: its buffer is full, whatever its size).
    // Blocked, the client lags; it keeps up once it has taken kKeepUpProof more since, and
    // the senders it held back look again. (A reader that is merely slower than the
    // application leaves the kernel's buffer to fill before it lags: the kernel keeps its
    // socket fed meanwhile.) From the connection's own thread only.
    void report_unsent(std::size_t unsent, bool blocked, std::size_t wrote);
    // Whether a writer should read the socket for report_unsent: something is charged (a
    // connection that sends small complete responses never is).
    bool wants_pace() const { return total_.load(std::memory_order_relaxed) != 0; }

    // HTTP/2: stream `id` waits (or no longer waits) for its own flow-control window; its
    // backlog (now, or once it is made) is parked.
    void set_parked(std::uint32_t id, bool parked);

    // The connection is gone (any thread; set once, when its task ends): nothing sent now
    // reaches its client. Its responses' and sessions' own backlogs close on their own; this
    // tells the senders that outlive their run (an answered HEAD's, see HttpExchange).
    void close() { closed_.store(true, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

  private:
    friend class SendBacklog;

    // What the connection holds as the sender of `b` sees it (over_for).
    std::size_t active_for(const SendBacklog& b) const;
    // All under mutex_.
    void link_watch_locked(SendBacklog& b);
    void unlink_watch_locked(SendBacklog& b);
    void queue_locked(SendBacklog& b);
    // `b` is within its own marks: it goes, or waits in turn for the connection's room.
    void own_clear_locked(SendBacklog& b);
    void unqueue_locked(SendBacklog& b);
    // Wakes the queued senders that may go on now, in turn: each is expected to send one
    // more piece of the size it sent last, and is promised the room for it.
    void wake_locked();
    void fire_locked(SendBacklog& b);
    // Whether anyone watches (read without the lock first).
    bool watched() const { return watched_.load(); }
    void update_watched_locked();

    std::mutex mutex_;
    std::atomic<std::size_t> total_{0};
    std::atomic<std::size_t> parked_{0};
    std::atomic<bool> keeping_up_{false};
    std::atomic<bool> closed_{false};
    // The connection's thread only: bytes its writers reported written, and what the client
    // had taken of them when it last lagged.
    std::size_t written_ = 0;
    std::size_t taken_at_lag_ = 0;
    std::atomic<bool> watched_{false};
    // The size of the piece sent last on the connection: what a sender that has sent none
    // yet is expected to send.
    std::atomic<std::size_t> last_piece_{kSendPieceCost};
    // Guarded by mutex_: the backlogs whose senders wait (in the order they began to), and
    // among them those that wait only for the connection's room (queued, in that order).
    SendBacklog* watch_head_ = nullptr;
    SendBacklog* queue_head_ = nullptr;
    SendBacklog* queue_tail_ = nullptr;
    // Room promised to senders woken for it that have not sent again yet.
    std::size_t promised_ = 0;
    // HTTP/2 streams' backlogs by stream id, for parking, and the streams parked (a
    // stream's backlog may be made after it was parked).
    std::unordered_map<std::uint32_t, SendBacklog*> streams_;
    std::unordered_set<std::uint32_t> parked_ids_;
};

class SendBacklog {
  public:
    using Wake = void (*)(void* target);

    // A backlog of `connection` (a connection of its own when none is given); an HTTP/2
    // stream's names its stream, so that the connection can park it.
    explicit SendBacklog(std::shared_ptr<ConnectionBacklog> connection = nullptr,
                         std::uint32_t stream_id = 0);
    SendBacklog(const SendBacklog&) = delete;
    SendBacklog& operator=(const SendBacklog&) = delete;
    ~SendBacklog();

    const std::shared_ptr<ConnectionBacklog>& connection() const { return connection_; }
    // Bytes charged and not released.
    std::size_t bytes() const { return bytes_.load(); }
    // Whether the response or session is over: nothing sent now reaches its client.
    bool closed() const { return closed_.load(); }
    bool parked() const { return parked_.load(std::memory_order_relaxed); }
    // Its client reads slowly or not at all: the connection lags, or this stream waits for
    // its own window.
    bool slow() const { return parked() || connection_->lagging(); }
    SendMarks marks() const { return slow() ? kLaggingMarks : kKeepingUpMarks; }

    // One piece of `n` bytes (its cost included) was sent (the loop thread).
    void charge(std::size_t n);
    // A copy of `n` bytes (its cost included) that the server made of pieces on their way
    // (any thread): counted as they are, but not a piece the application sent.
    void charge_copy(std::size_t n);
    // `n` charged bytes were written or dropped.
    void release(std::size_t n);

    // After a send's event is in (its piece charged): whether its sender waits, for its own
    // backlog or for its connection's.
    bool must_wait() const { return !closed() && (own_over() || connection_->over_for(*this)); }
    // The same for a sender whose response sends nothing more: its own backlog only.
    bool must_wait_own() const { return !closed() && own_over(); }

    // Arms the backlog's one wake-up: `wake(target)` runs once, when its sender may go on
    // (or the backlog closed), on the thread that let it, under the connection's lock.
    // False, arming nothing, when it may go on now (a caller that gets true then waits
    // without losing the wake-up). Arming again replaces the target. With `own_only`, as
    // must_wait_own(): the connection's room is not waited for.
    bool watch(Wake wake, void* target, bool own_only = false);
    // Takes back a wake-up that has not run (nothing when it has); after it returns the
    // wake-up does not run.
    void unwatch();
    // A woken sender went on: the room the connection promised it is its own now (its next
    // charge does this too).
    void went_on();
    // The response or session is over: its waiting sender wakes, and later watches
    // return false.
    void close();

  private:
    friend class ConnectionBacklog;

    // Over its own marks: keeping up, a piece larger than them waits only while more than
    // the low mark is ahead of it; lagging, until the backlog is within the low mark.
    bool own_over() const;
    // Within its own low mark (as own_over, with the low mark for the high).
    bool own_clear() const;
    // Bytes charged before the last piece and not released yet.
    std::size_t ahead() const;
    void add(std::size_t n);
    void sub(std::size_t n);

    std::shared_ptr<ConnectionBacklog> connection_;
    std::uint32_t stream_id_;
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::uint64_t> charged_total_{0};
    std::atomic<std::uint64_t> released_total_{0};
    std::atomic<std::uint64_t> last_start_{0};  // charged_total_ before the last piece
    std::atomic<std::size_t> last_piece_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> parked_{false};
    std::atomic<bool> armed_{false};  // mirrors wake_ != nullptr, read without the lock
    // Guarded by the connection's mutex: this stream's bytes counted in its connection's
    // parked_ (its bytes when it was parked, and what it charged and released since, as
    // far as a charge or a release racing the parking let them be seen).
    std::size_t in_parked_ = 0;
    // Guarded by the connection's mutex.
    Wake wake_ = nullptr;
    void* target_ = nullptr;
    SendBacklog* watch_prev_ = nullptr;
    SendBacklog* watch_next_ = nullptr;
    SendBacklog* queue_prev_ = nullptr;
    SendBacklog* queue_next_ = nullptr;
    bool queued_ = false;
    bool own_only_ = false;  // its sender does not wait for the connection's room
    // Room the connection promised this backlog's woken sender (written under the lock).
    std::atomic<std::size_t> promised_{0};
};

// A payload's owner that can carry the payload's charge itself (a base of the owner):
// charging a piece then costs no owner of its own, allocated on the loop thread and freed
// on the network thread for every piece an application streams. Released with the owner,
// when the last copy of the payload is gone, as a separate charge owner would be.
class ChargeSlot {
  public:
    ChargeSlot() = default;
    ChargeSlot(const ChargeSlot&) = delete;
    ChargeSlot& operator=(const ChargeSlot&) = delete;
    ~ChargeSlot() {
        if (backlog_) {
            backlog_->release(charged_);
        }
    }

    bool charged() const { return backlog_ != nullptr; }
    // Charges `n` bytes to `backlog` (SendBacklog::charge, or charge_copy with `copy`) until
    // the slot is destroyed. Once per slot (charged() is true after).
    void charge(std::shared_ptr<SendBacklog> backlog, std::size_t n, bool copy) {
        backlog_ = std::move(backlog);
        charged_ = n;
        if (copy) {
            backlog_->charge_copy(n);
        } else {
            backlog_->charge(n);
        }
    }

  private:
    std::shared_ptr<SendBacklog> backlog_;
    std::size_t charged_ = 0;
};

// What every backlog of the process holds together.
std::size_t send_backlog_total();

// Called, on whatever thread released the bytes, each time the process's total falls to a
// quarter of kSendBacklogTrimPeak after having reached it: the memory of a wave of clients
// that did not read can then be handed back to the system. One hook per process; nullptr
// removes it. Not from an RFC: a peak is what a hundred such clients hold, far above what
// clients that read make wait.
inline constexpr std::size_t kSendBacklogTrimPeak = 8 * 1024 * 1024;
using SendBacklogFallHook = void (*)();
void set_send_backlog_fall_hook(SendBacklogFallHook hook);

}  // namespace velmor
