#pragma once
// The life of one application call, whatever the protocol: where it runs (the loop's task
// locals; the network executor of the side that waits for it), its state and result, the
// one notifier that wakes the network side, the end of the request or session as the
// application sees it (waiting receive() calls complete then), and the admission that
// counts the call as running.
//
// An HTTP exchange is an AppRun plus the HTTP send queue and body state; a WebSocket
// session's exchange is meant to be the same core plus its own message state.
//
// No Python in this header: protocol engines hold an AppRun (through an exchange) without
// the interpreter's headers. The loop thread's Python state (the task, the waiting futures)
// is `LoopSide`, defined in bridge/app_run_loop.hpp for the bridge's own files, and stored
// inline so a run costs one allocation.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "bridge/admission.hpp"
#include "common/error.hpp"
#include "http/request_driver.hpp"
#include "runtime/notifier.hpp"

namespace velmor::py {
struct TaskLocals;
}  // namespace velmor::py

namespace velmor::bridge {

using http::AppState;

class AppRun : public std::enable_shared_from_this<AppRun> {
  public:
    struct LoopSide;

    // `admission` is held until both the network side has let go (release_network_hold)
    // and the application's task has ended (set_app_result), whichever comes last: an
    // application still running after its client went away keeps counting toward
    // `limit_concurrency`.
    AppRun(std::shared_ptr<const py::TaskLocals> locals, asio::any_io_executor executor,
           RequestAdmission admission);
    virtual ~AppRun();
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;

    const std::shared_ptr<const py::TaskLocals>& locals() const { return locals_; }
    const asio::any_io_executor& executor() const { return executor_; }

    // ---- network side ----

    // Waits for the next wake-up (a send, the application's end, the request's end).
    runtime::Notifier& wake() { return wake_; }
    virtual void wake_driver() { wake_.notify(); }
    // The application's state and result (meaningful once not Pending).
    AppState app_state();
    VoidResult take_app_result();
    // The network side is done with the call (its answer is out or cannot go out). Any
    // thread; idempotent. When the application still runs then, the loop thread looks at
    // the run: one whose response was not finished is abandoned (see below).
    void release_network_hold();
    // The server ended the response itself because of what the application did (an event it
    // refused): the run is over for the client, but the client has not left, so it is
    // never treated as abandoned. Network side, before release_network_hold().
    void keep_after_fault() { kept_after_fault_.store(true, std::memory_order_relaxed); }
    // The response is complete or the connection/stream is lost: receive() may now answer
    // with the disconnect event (waiting receive() calls complete). Any thread; idempotent.
    void mark_ended();
    bool ended();
    // Network side, before the start is posted to the loop.
    void note_start_posted() { start_posted_ = true; }
    // Network side, once the call has ended: the start was posted and the loop has not
    // taken it yet. It will skip it, the call being over, and wake the network side then.
    bool start_pending() {
        return start_posted_ && (end_flags_.load(std::memory_order_acquire) & kStartTaken) == 0;
    }
    // Loop thread, before a receive() future joins the disconnect waiters: false when the
    // call has already ended (answer at once). Otherwise mark_ended() will complete the
    // waiters; it skips the trip to the loop thread when no receive() ever waited, which is
    // the common request. The first waiter also posts the watch set with
    // watch_when_awaited() to the network executor.
    bool expect_disconnect_waiter();
    // Network side: `start` runs on the network executor once a receive() waits for the end,
    // so a protocol that must watch its connection to learn of a lost client (HTTP/1.1)
    // watches only while someone waits. An empty `start` withdraws it. From one thread at a
    // time, each set withdrawn before the next; no lock (every request sets and withdraws).
    void watch_when_awaited(std::move_only_function<void()> start);

    // Asks the loop to cancel the application's task (any thread); its end is reported
    // as usual. Nothing happens once the task has ended.
    void cancel_app();

    // True the first time only: the caller logs the call's failure (any thread).
    bool claim_failure_log() { return !failure_logged_.exchange(true, std::memory_order_relaxed); }

    // ---- loop side ----

    // Takes the posted start: true when the call has ended by then (the start is skipped).
    // One atomic step with mark_ended's, so that either the loop sees the end or the
    // network side sees the start taken (start_pending).
    bool take_start() {
        return (end_flags_.fetch_or(kStartTaken, std::memory_order_acq_rel) & kEnded) != 0;
    }
    // Records the application's outcome, drops the task and wakes the network side; the
    // application's hold on the admission ends. A Python exception is kept as its text
    // only: its traceback holds the application's frames, they hold the callables, and those
    // hold this run, a cycle through native code that Python's collector cannot see. The
    // exception is logged where it is caught, before it gets here.
    void set_app_result(AppState state, VoidResult result);
    // Wakes the network side, batched with the other wake-ups of this loop iteration.
    void wake_driver_from_loop();
    // The application has sent the last message of its response: from now on the run is
    // the application's own work, never abandoned.
    void note_response_sent();
    // The same, for a response its network side had already let go of (an answered HEAD
    // whose body the application ended later): a run counted as abandoned is not any more.
    void note_late_response_end();

    // The loop thread's Python state (loop thread only).
    LoopSide& loop_side();

  protected:
    // Runs of this kind are looked at when their network side lets go first (HTTP
    // requests); a WebSocket session's application is stopped by its session instead.
    void track_abandonment() { tracks_abandonment_ = true; }

    // Loop thread, inside set_app_result once the outcome is stored: for a protocol whose
    // network side waits on something other than wake() (a WebSocket session's link).
    virtual void on_app_result(const VoidResult&) {}

  private:
    void end_hold(std::atomic<bool>& released);
    // Loop thread: the network side let go while the application runs.
    void note_network_gone();

    std::shared_ptr<const py::TaskLocals> locals_;
    asio::any_io_executor executor_;
    // Kept in place: a run's wake-ups cost no allocation of their own.
    runtime::Notifier wake_{this, [](void* self) -> std::shared_ptr<void> {
                                return static_cast<AppRun*>(self)->shared_from_this();
                            }};

    // The one-byte fields sit together: a run is part of every request's allocation, and
    // its size decides which of the allocator's paths serves it.
    //
    // Written once, by the loop thread, after app_result_; its release store publishes the
    // result that the network side's take_app_result() then takes.
    std::atomic<AppState> app_state_{AppState::Pending};
    // kEnded (set once by mark_ended) and kWaited (a receive() future may be among the
    // disconnect waiters), each set by one atomic step: whichever of the end and the first
    // waiter comes second sees the other, so a waiter is either answered at once or
    // completed by the end, without a lock on the network side.
    static constexpr std::uint8_t kEnded = 1;
    static constexpr std::uint8_t kWaited = 2;
    // start_watch_ holds a watch. Whoever clears it (a withdrawal) or sets kWaited on it
    // (the first waiter) while it stands owns start_watch_; after a waiter, the network side
    // no longer touches it.
    static constexpr std::uint8_t kWatchSet = 4;
    // The loop took the posted start (set with kEnded's check, in one step).
    static constexpr std::uint8_t kStartTaken = 8;
    std::atomic<std::uint8_t> end_flags_{0};
    std::atomic<bool> failure_logged_{false};
    std::atomic<bool> network_released_{false};
    std::atomic<bool> app_released_{false};
    std::atomic<std::uint8_t> holds_{2};
    std::atomic<bool> kept_after_fault_{false};
    bool tracks_abandonment_ = false;
    bool start_posted_ = false;  // network side only

    VoidResult app_result_;
    std::move_only_function<void()> start_watch_;  // see kWatchSet
    RequestAdmission admission_;

    // LoopSide, constructed in place (its size is checked where it is defined).
    static constexpr std::size_t kLoopSideSize = 10 * sizeof(void*);
    alignas(std::max_align_t) std::byte loop_storage_[kLoopSideSize];
};

}  // namespace velmor::bridge
