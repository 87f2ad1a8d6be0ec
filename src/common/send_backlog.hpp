#pragma once
// What an application has sent on one response or WebSocket session and the server has not
// written yet: the payloads it handed to send() that still wait anywhere between send() and
// the socket (the send queue, the driver's piece in flight, an HTTP/2 stream's writer queue
// and the connection's ingress, a WebSocket session's outbound queue and its unwritten
// frames). Counted in bytes, whatever the number of pieces.
//
// A payload is charged when the application sends it (http/payload.hpp,
// charge_to_backlog), and the charge goes where the payload goes: it is released when its
// last copy is gone, once it has been written to the socket or dropped. So whatever the
// protocol does with the bytes on the way, the backlog counts exactly the payloads it
// still holds, and a queue added on that way later is counted without being named.
//
// send() charges first and then waits while the backlog is over kSendBacklogBound, until it
// is back within it. An application streaming to a client that does not read is held in
// send() with the bound and its last piece waiting, however large its pieces, and a single
// piece larger than the bound still goes out: its send() returns once it is written. A
// client that reads at any pace is never cut for it; only its application waits.
//
// Payloads under kSendBacklogChargeMin are copied where the application's message is read
// and are not charged: the queues between send() and the writers hold a fixed number of
// events, which bounds them, and charging each would cost every small response an
// allocation.
//
// Charging and releasing are atomic and happen on any thread (charged on the loop thread,
// released on the network thread that wrote the bytes). A waiter watches the backlog with a
// Watch, whose wake-up runs on the thread whose release brought the backlog back within the
// bound, under the backlog's lock: it must only hand the work over (notify, post).

#include <atomic>
#include <cstddef>
#include <mutex>

namespace velmor {

// Not from an RFC: what one response or session may have waiting for its client before its
// application's send() waits. The high-water mark of asyncio's transports (uvicorn's flow
// control), so that a 64 KiB piece goes out without a wait while the previous one is
// still being written.
inline constexpr std::size_t kSendBacklogBound = 64 * 1024;
// Not from an RFC: payloads from this size on are charged (smaller ones are copied).
inline constexpr std::size_t kSendBacklogChargeMin = 4096;

class SendBacklog {
  public:
    using Wake = void (*)(void* target);

    // One waiter's place among the backlog's watchers; it lives with the waiter, which
    // unwatches it before it goes.
    struct Watch {
        Watch(Wake w, void* t) : wake(w), target(t) {}
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        Wake wake;
        void* target;
        // Guarded by the backlog's lock.
        Watch* prev = nullptr;
        Watch* next = nullptr;
        bool linked = false;
    };

    SendBacklog() = default;
    SendBacklog(const SendBacklog&) = delete;
    SendBacklog& operator=(const SendBacklog&) = delete;

    // Bytes charged and not released.
    std::size_t bytes() const { return bytes_.load(); }
    // Whether a sender waits: more than kSendBacklogBound is charged.
    bool over_bound() const { return bytes() > kSendBacklogBound; }
    // Whether the response or session is over: nothing sent now reaches its client.
    bool closed() const { return closed_.load(); }

    void charge(std::size_t n);
    // Releases `n` charged bytes; watchers wake once the backlog is within the bound.
    void release(std::size_t n);

    // Asks for `watch` to wake once the backlog is within the bound or closed. Returns false,
    // watching nothing, when it is already (a caller that gets true then waits without
    // losing the wake-up). Each watch wakes once and is then no longer watched.
    bool watch(Watch& watch);
    // Takes back a watch that has not woken (nothing when it has).
    void unwatch(Watch& watch);
    // The response or session is over: every watcher wakes, and later watches return false.
    void close();

  private:
    void wake_watchers();
    // Takes a linked `watch` out of the list; the mutex is held.
    void unlink_locked(Watch& watch);

    std::atomic<std::size_t> bytes_{0};
    std::atomic<bool> watched_{false};  // watchers_ is not empty
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    Watch* watchers_ = nullptr;  // guarded by mutex_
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
