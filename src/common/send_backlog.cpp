#include "common/send_backlog.hpp"

#include <utility>

namespace velmor {

namespace {

std::atomic<std::size_t> g_total{0};
std::atomic<bool> g_peaked{false};
std::atomic<SendBacklogFallHook> g_fall_hook{nullptr};

void add_to_process(std::size_t n) {
    const std::size_t now = g_total.fetch_add(n) + n;
    if (now >= kSendBacklogTrimPeak && !g_peaked.load(std::memory_order_relaxed)) {
        g_peaked.store(true, std::memory_order_relaxed);
    }
}

void subtract_from_process(std::size_t n) {
    const std::size_t after = g_total.fetch_sub(n) - n;
    if (after <= kSendBacklogTrimPeak / 4 && g_peaked.load(std::memory_order_relaxed) &&
        g_peaked.exchange(false)) {
        if (SendBacklogFallHook hook = g_fall_hook.load()) {
            hook();
        }
    }
}

}  // namespace

std::size_t send_backlog_total() {
    return g_total.load();
}

void set_send_backlog_fall_hook(SendBacklogFallHook hook) {
    g_fall_hook.store(hook);
}

void SendBacklog::charge(std::size_t n) {
    if (n == 0) {
        return;
    }
    bytes_.fetch_add(n);
    add_to_process(n);
}

void SendBacklog::release(std::size_t n) {
    if (n == 0) {
        return;
    }
    // Sequentially consistent, as watch()'s two steps: either this release sees the watch,
    // or the watch sees the backlog within the bound and does not wait.
    const std::size_t after = bytes_.fetch_sub(n) - n;
    subtract_from_process(n);
    if (after <= kSendBacklogBound && watched_.load()) {
        wake_watchers();
    }
}

bool SendBacklog::watch(Watch& watch) {
    std::lock_guard lock(mutex_);
    if (closed_.load()) {
        return false;
    }
    if (!watch.linked) {
        watch.prev = nullptr;
        watch.next = watchers_;
        if (watchers_ != nullptr) {
            watchers_->prev = &watch;
        }
        watchers_ = &watch;
        watch.linked = true;
    }
    watched_.store(true);
    if (bytes_.load() > kSendBacklogBound) {
        return true;
    }
    // Within the bound already (a release ran before the watch was seen).
    unlink_locked(watch);
    return false;
}

void SendBacklog::unwatch(Watch& watch) {
    std::lock_guard lock(mutex_);
    if (!watch.linked) {
        return;
    }
    unlink_locked(watch);
}

void SendBacklog::unlink_locked(Watch& watch) {
    watch.linked = false;
    if (watch.prev != nullptr) {
        watch.prev->next = watch.next;
    } else {
        watchers_ = watch.next;
    }
    if (watch.next != nullptr) {
        watch.next->prev = watch.prev;
    }
    watched_.store(watchers_ != nullptr);
}

void SendBacklog::close() {
    closed_.store(true);
    wake_watchers();
}

void SendBacklog::wake_watchers() {
    std::lock_guard lock(mutex_);
    if (bytes_.load() > kSendBacklogBound && !closed_.load()) {
        return;  // charged again meanwhile: the watchers wait on
    }
    Watch* watch = std::exchange(watchers_, nullptr);
    watched_.store(false);
    while (watch != nullptr) {
        Watch* next = watch->next;
        watch->linked = false;
        watch->prev = nullptr;
        watch->next = nullptr;
        // Under the lock: a watcher that unwatches waits here, so the target it owns is
        // still there while it is woken.
        watch->wake(watch->target);
        watch = next;
    }
}

}  // namespace velmor
