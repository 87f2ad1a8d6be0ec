#include "server/memory_trim.hpp"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "bridge/running_apps.hpp"
#include "common/held_input.hpp"
#include "common/home_pool.hpp"
#include "common/send_backlog.hpp"
#include "runtime/frame_pool.hpp"
#include "runtime/runtime.hpp"
#include "server/latest_run.hpp"

namespace velmor::server {

namespace {

// How long after the drop the trim comes: most of a wave of closes lands within it.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);
// How long after a trim one more follows, for what was freed too late for it.
constexpr auto kFollowUpDelay = std::chrono::milliseconds(2000);

// Large blocks the application frees are kept for the next ones rather than handed back at
// once. An application streaming pieces of a MiB frees one and allocates the next: the C
// library's defaults serve such blocks from the heap once one was freed, but give the top
// of the heap back as soon as two of them are free there, so every piece's pages were
// faulted in anew (clearing them cost the loop thread more than making the piece). Blocks
// up to kHeapBlockMax come from the heap, and up to kKeptTop of free memory stays at its
// top; the trims here hand it back after a wave. Our choice: 8 MiB downloaded eight
// streams of 1 MiB pieces as fast as 32 MiB did, and keeps little once a wave of calls has
// ended (32 MiB kept about 10 MB more of what departed clients' calls had used).
constexpr int kHeapBlockMax = 16 * 1024 * 1024;
constexpr int kKeptTop = 8 * 1024 * 1024;

void keep_freed_blocks_for_reuse() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);
        mallopt(M_TRIM_THRESHOLD, kKeptTop);
    });
}

void release_free_pages() {
    // 0: keep no slack at the top of the heap; every arena's free pages go back too.
    malloc_trim(0);
}

// Empties every network thread's pools (each on its own thread), then has the C library
// return free pages once the last of them is done.
void trim_everywhere() {
    if (!runtime::started()) {
        release_free_pages();
        return;
    }
    runtime::Runtime& rt = runtime::get();
    auto remaining = std::make_shared<std::atomic<std::size_t>>(rt.size());
    for (std::size_t index = 0; index < rt.size(); ++index) {
        asio::post(rt.context(index), [remaining, &rt] {
            runtime::FramePool::trim_this_thread();
            HomePool::trim_this_thread();
            if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) {
                asio::post(rt.blocking_pool(), release_free_pages);
            }
        });
    }
}

}  // namespace

struct MemoryTrim::State {
    explicit State(asio::any_io_executor executor)
        : executor(executor), timer(std::move(executor)) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    std::size_t live = 0;
    std::size_t peak = 0;  // the most live connections since the last trim
    bool armed = false;
    bool again = false;         // asked again while armed: another trim follows
    bool following_up = false;  // the armed trim is the follow-up of the last one
    bool closed = false;
};

namespace {

// The run whose trim follows a fall of held input or of running applications: the latest
// one started. The hooks run on whatever thread released the bytes or ended the
// application (the loop thread).
LatestRun<MemoryTrim::State> g_latest_trim;

void arm_latest() {
    g_latest_trim.post(
        [](const std::shared_ptr<MemoryTrim::State>& state) { MemoryTrim::arm(*state, state); });
}

}  // namespace

MemoryTrim::MemoryTrim(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
    keep_freed_blocks_for_reuse();
    g_latest_trim.set(state_);
    set_held_input_fall_hook(&arm_latest);
    set_send_backlog_fall_hook(&arm_latest);
    bridge::set_running_apps_fall_hook(&arm_latest);
}

MemoryTrim::~MemoryTrim() {
    g_latest_trim.forget(state_);
    state_->closed = true;
    state_->timer.cancel();
}

void MemoryTrim::live_connections(std::size_t live) {
    State& s = *state_;
    s.live = live;
    if (live > s.peak) {
        s.peak = live;
        return;
    }
    if (s.peak - live < kTrimAfterDrop || live > s.peak / 2) {
        return;
    }
    arm(s, state_);
}

void MemoryTrim::arm(State& s, const std::shared_ptr<State>& state) {
    if (s.closed) {
        return;
    }
    if (s.armed) {
        s.again = true;
        return;
    }
    s.following_up = false;
    wait_then_trim(s, state, kTrimDelay);
}

void MemoryTrim::wait_then_trim(State& s, const std::shared_ptr<State>& state,
                                std::chrono::milliseconds delay) {
    s.armed = true;
    s.timer.expires_after(delay);
    s.timer.async_wait([state](std::error_code) {
        State& s = *state;
        s.armed = false;
        if (s.closed) {
            return;
        }
        s.peak = s.live;
        trim_everywhere();
        if (std::exchange(s.again, false)) {
            arm(s, state);
        } else if (!std::exchange(s.following_up, true)) {
            // What the wave's last holders let go after this trim (a session that notices
            // its client's departure a moment later, pools refilled by their ends) comes
            // back with one more.
            wait_then_trim(s, state, kFollowUpDelay);
        }
    });
}

}  // namespace velmor::server
