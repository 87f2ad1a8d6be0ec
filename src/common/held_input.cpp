#include "common/held_input.hpp"

#include <mutex>

namespace velmor {

namespace {

std::atomic<std::size_t> g_total{0};
std::atomic<bool> g_peaked{false};
std::atomic<HeldInputFallHook> g_fall_hook{nullptr};

// What an account holding `held` counts towards the process's total.
std::size_t beyond_floor(std::size_t held) {
    return held > kHeldInputFloor ? held - kHeldInputFloor : 0;
}

void add_to_process(std::size_t n) {
    if (n == 0) {
        return;
    }
    const std::size_t now = g_total.fetch_add(n) + n;
    if (now >= kHeldInputTrimPeak && !g_peaked.load(std::memory_order_relaxed)) {
        g_peaked.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

// The accounts waiting for the process to fall below its bound, and the lock that
// guards every account's wake target: a wake-up runs under it, so clearing a target
// under it means no wake-up reaches that target afterwards.
class HeldInputWaiters {
  public:
    // Never destroyed: accounts may outlive static destruction's order.
    static HeldInputWaiters& get() {
        static auto* waiters = new HeldInputWaiters();
        return *waiters;
    }

    std::mutex mutex;

    void link(HeldAccount& a) {
        if (a.waits_for_room_) {
            return;  // armed again before its wake-up: it is listed already
        }
        a.prev_ = nullptr;
        a.next_ = head_;
        if (head_ != nullptr) {
            head_->prev_ = &a;
        }
        head_ = &a;
        a.waits_for_room_ = true;
    }

    void unlink(HeldAccount& a) {
        if (!a.waits_for_room_) {
            return;
        }
        if (a.prev_ != nullptr) {
            a.prev_->next_ = a.next_;
        } else {
            head_ = a.next_;
        }
        if (a.next_ != nullptr) {
            a.next_->prev_ = a.prev_;
        }
        a.prev_ = nullptr;
        a.next_ = nullptr;
        a.waits_for_room_ = false;
    }

    static void fire(HeldAccount& a) {
        if (a.wake_ != nullptr) {
            a.wake_(a.target_);
        }
    }

    // The process fell below its bound: every account waiting for that wakes.
    void wake_all() {
        std::lock_guard lock(mutex);
        while (head_ != nullptr) {
            HeldAccount& a = *head_;
            unlink(a);
            if (a.armed_below_.exchange(0) != 0) {
                fire(a);
            }
        }
    }

    // `a`'s demand arm was claimed by its consumer's wait.
    void wake_for_demand(HeldAccount& a) {
        std::lock_guard lock(mutex);
        fire(a);
    }

    // `a` was armed for `level` and has fallen below it.
    void wake_one(HeldAccount& a, std::size_t level) {
        if (!a.armed_below_.compare_exchange_strong(level, 0)) {
            return;  // woken or disarmed by someone else
        }
        std::lock_guard lock(mutex);
        unlink(a);
        fire(a);
    }

  private:
    HeldAccount* head_ = nullptr;
};

namespace {

void subtract_from_process(std::size_t n) {
    if (n == 0) {
        return;
    }
    const std::size_t before = g_total.fetch_sub(n);
    const std::size_t after = before - n;
    if (before >= kHeldInputBound && after < kHeldInputBound) {
        HeldInputWaiters::get().wake_all();
    }
    if (after <= kHeldInputTrimPeak / 4 && g_peaked.load(std::memory_order_relaxed) &&
        g_peaked.exchange(false)) {
        if (HeldInputFallHook hook = g_fall_hook.load()) {
            hook();
        }
    }
}

}  // namespace

std::size_t held_input_total() {
    return g_total.load();
}

bool held_input_over_bound() {
    return g_total.load() >= kHeldInputBound;
}

bool held_input_over_limit() {
    return g_total.load() >= kHeldInputLimit;
}

void set_held_input_fall_hook(HeldInputFallHook hook) {
    g_fall_hook.store(hook);
}

HeldAccount::~HeldAccount() {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    waiters.unlink(*this);
}

void HeldAccount::set_wake(Wake wake, void* target) {
    std::lock_guard lock(HeldInputWaiters::get().mutex);
    wake_ = wake;
    target_ = target;
}

void HeldAccount::clear_wake() {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    armed_below_.store(0);
    demand_armed_.store(false);
    waiters.unlink(*this);
    wake_ = nullptr;
    target_ = nullptr;
}

bool HeldAccount::arm_below(std::size_t level) {
    if (level == 0) {
        return false;  // nothing is held below nothing: there is no wake-up to wait for
    }
    armed_below_.store(level);
    if (held_.load() >= level) {
        return true;
    }
    // Already below. Take the arm back, unless a release has claimed it: its wake-up is
    // then on its way and the caller waits for it.
    return !armed_below_.compare_exchange_strong(level, 0);
}

bool HeldAccount::arm_room(std::size_t floor) {
    if (floor == 0) {
        return false;
    }
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    armed_below_.store(floor);
    if (held_.load() < floor || !held_input_over_bound()) {
        // A release that claimed the arm waits for this lock and then wakes the caller.
        return !armed_below_.compare_exchange_strong(floor, 0);
    }
    waiters.link(*this);
    return true;
}

void HeldAccount::disarm() {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    armed_below_.store(0);
    waiters.unlink(*this);
}

void HeldAccount::set_demand(bool waiting) {
    demanded_.store(waiting);
    if (waiting && demand_armed_.exchange(false)) {
        HeldInputWaiters::get().wake_for_demand(*this);
    }
}

bool HeldAccount::arm_demand() {
    demand_armed_.store(true);
    if (!demanded_.load()) {
        return true;
    }
    // Demanded already. Take the arm back, unless the consumer's wait has claimed it: its
    // wake-up is then on its way.
    return !demand_armed_.exchange(false);
}

void HeldAccount::charge(std::size_t n) {
    for (HeldAccount* a = this;; a = a->parent_.get()) {
        const std::size_t before = a->held_.fetch_add(n);
        if (!a->parent_) {
            add_to_process(beyond_floor(before + n) - beyond_floor(before));
            return;
        }
    }
}

void HeldAccount::release(std::size_t n) {
    for (HeldAccount* a = this;; a = a->parent_.get()) {
        const std::size_t before = a->held_.fetch_sub(n);
        const std::size_t after = before - n;
        if (std::size_t level = a->armed_below_.load(); level != 0 && after < level) {
            HeldInputWaiters::get().wake_one(*a, level);
        }
        if (!a->parent_) {
            subtract_from_process(beyond_floor(before) - beyond_floor(after));
            return;
        }
    }
}

}  // namespace velmor
