#include "bridge/running_apps.hpp"

#include <atomic>

namespace velmor::bridge {

namespace {

// Each loop thread updates these for its own calls; most processes have one loop, so the
// counter's line stays with its thread and an update costs no transfer.
std::atomic<std::size_t> g_running{0};
// The most calls running since the hook was last called.
std::atomic<std::size_t> g_peak{0};
std::atomic<RunningAppsFallHook> g_fall_hook{nullptr};

}  // namespace

std::size_t running_apps() {
    return g_running.load(std::memory_order_relaxed);
}

void note_app_started() {
    const std::size_t now = g_running.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_app_ended() {
    const std::size_t now = g_running.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    if (peak - now < kRunningAppsFall || now > peak / 2) {
        return;
    }
    // Whoever lowers the peak calls the hook: one call per peak, however many loops see
    // the fall.
    if (g_peak.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
        if (RunningAppsFallHook hook = g_fall_hook.load()) {
            hook();
        }
    }
}

void set_running_apps_fall_hook(RunningAppsFallHook hook) {
    g_fall_hook.store(hook);
}

}  // namespace velmor::bridge
