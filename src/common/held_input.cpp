#include "common/held_input.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmor {

namespace {

std::atomic<std::size_t> g_total{0};
std::atomic<bool> g_peaked{false};
std::atomic<HeldInputFallHook> g_fall_hook{nullptr};
// Accounts asked to end that have not gone yet: while any has not, no more are asked.
std::atomic<std::size_t> g_shed_pending{0};

// What an account holding `held` counts towards the process's total.
std::size_t beyond_floor(std::size_t held) {
    return held > kHeldInputFloor ? held - kHeldInputFloor : 0;
}

// Returns the process's total after it.
std::size_t add_to_process(std::size_t n) {
    if (n == 0) {
        return 0;
    }
    const std::size_t now = g_total.fetch_add(n) + n;
    if (now >= kHeldInputTrimPeak && !g_peaked.load(std::memory_order_relaxed)) {
        g_peaked.store(true, std::memory_order_relaxed);
    }
    return now;
}

}  // namespace

// The accounts waiting for the process to fall below its bound, the sheddable accounts, and
// the lock that guards every account's wake target and both lists: a wake-up runs under it,
// so clearing a target under it means no wake-up reaches that target afterwards.
class HeldInputWaiters {
  public:
    // Never destroyed: accounts may outlive static destruction's order.
    static HeldInputWaiters& get() {
        static auto* waiters = new HeldInputWaiters();
        return *waiters;
    }

    std::mutex mutex;

    // `a` onto the list `head` through its link `member`; nothing when it is on it already
    // (armed again before its wake-up, say).
    static void link(HeldAccount*& head, HeldAccount::ListLink HeldAccount::* member,
                     HeldAccount& a) {
        HeldAccount::ListLink& l = a.*member;
        if (l.listed) {
            return;
        }
        l.prev = nullptr;
        l.next = head;
        if (head != nullptr) {
            ((*head).*member).prev = &a;
        }
        head = &a;
        l.listed = true;
    }

    // `a` off the list; false when it was not on it.
    static bool unlink(HeldAccount*& head, HeldAccount::ListLink HeldAccount::* member,
                       HeldAccount& a) {
        HeldAccount::ListLink& l = a.*member;
        if (!l.listed) {
            return false;
        }
        if (l.prev != nullptr) {
            ((*l.prev).*member).next = l.next;
        } else {
            head = l.next;
        }
        if (l.next != nullptr) {
            ((*l.next).*member).prev = l.prev;
        }
        l = HeldAccount::ListLink{};
        return true;
    }

    void link(HeldAccount& a) { link(head_, &HeldAccount::waiting_, a); }
    void unlink(HeldAccount& a) { unlink(head_, &HeldAccount::waiting_, a); }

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

    void link_sheddable(HeldAccount& a) { link(sheddable_head_, &HeldAccount::shed_link_, a); }

    // An account asked to end that goes from the list counts as gone; once the last of
    // them has, the process sheds again if it is still past its limit.
    void unlink_sheddable(HeldAccount& a) {
        if (unlink(sheddable_head_, &HeldAccount::shed_link_, a) &&
            a.shed_requested_.load(std::memory_order_relaxed) && g_shed_pending.fetch_sub(1) == 1) {
            shed_locked();
        }
    }

    // The process is past its limit: asks the largest sheddable holders to end, unless
    // those asked before are still to go.
    void shed() {
        std::lock_guard lock(mutex);
        shed_locked();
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
    // The largest holders that may be asked first, each holding at least its floor (a
    // holder within it is never cut), until what they hold would bring the process below
    // its bound. Nothing while earlier ones have not gone: what they hold is on its way
    // back.
    void shed_locked() {
        std::size_t total = g_total.load();
        if (total < kHeldInputLimit || g_shed_pending.load() != 0) {
            return;
        }
        struct Candidate {
            std::size_t held;
            HeldAccount* account;
        };
        std::vector<Candidate> candidates;
        for (HeldAccount* a = sheddable_head_; a != nullptr; a = a->shed_link_.next) {
            const std::size_t held = a->held_.load();
            if (held >= kHeldInputFloor && !a->shed_requested_.load(std::memory_order_relaxed)) {
                candidates.push_back(Candidate{held, a});
            }
        }
        std::ranges::sort(candidates,
                          [](const Candidate& x, const Candidate& y) { return x.held > y.held; });
        std::size_t asked = 0;
        for (const Candidate& c : candidates) {
            if (total < kHeldInputBound) {
                break;
            }
            c.account->shed_requested_.store(true, std::memory_order_relaxed);
            ++asked;
            total -= std::min(total, c.held);
        }
        if (asked == 0) {
            return;
        }
        g_shed_pending.fetch_add(asked);
        for (std::size_t i = 0; i < asked; ++i) {
            fire(*candidates[i].account);
        }
    }

    HeldAccount* head_ = nullptr;
    HeldAccount* sheddable_head_ = nullptr;
};

namespace {

void subtract_from_process(std::size_t n) {
    if (n == 0) {
        return;
    }
    const std::size_t before = g_total.fetch_sub(n);
    const std::size_t after = before - n;
    // Holders wait for the bound, and those that take more for waiting applications for
    // the level they may take more up to.
    const auto fell_below = [&](std::size_t level) { return before >= level && after < level; };
    if (fell_below(kHeldInputBound) || fell_below(kHeldCreditLimit) ||
        fell_below(kHeldInputLimit)) {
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

std::size_t held_input_room() {
    return held_input_room_below(kHeldInputBound);
}

std::size_t held_input_room_below(std::size_t level) {
    const std::size_t total = g_total.load();
    return total < level ? level - total : 0;
}

void set_held_input_fall_hook(HeldInputFallHook hook) {
    g_fall_hook.store(hook);
}

HeldRoomClaim::HeldRoomClaim(std::size_t wanted) {
    std::size_t total = g_total.load();
    do {
        claimed_ = total < kHeldInputBound ? std::min(wanted, kHeldInputBound - total) : 0;
    } while (claimed_ != 0 && !g_total.compare_exchange_weak(total, total + claimed_));
}

HeldRoomClaim::~HeldRoomClaim() {
    subtract_from_process(claimed_);
}

HeldAccount::~HeldAccount() {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    waiters.unlink(*this);
    waiters.unlink_sheddable(*this);
}

void HeldAccount::set_wake(Wake wake, void* target, bool sheddable) {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    wake_ = wake;
    target_ = target;
    if (sheddable) {
        waiters.link_sheddable(*this);
    }
}

void HeldAccount::shed_done() {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    waiters.unlink_sheddable(*this);
}

void HeldAccount::clear_wake() {
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    armed_below_.store(0);
    demand_armed_.store(false);
    waiters.unlink(*this);
    waiters.unlink_sheddable(*this);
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

bool HeldAccount::arm_room(std::size_t floor, std::size_t level) {
    if (floor == 0) {
        return false;
    }
    HeldInputWaiters& waiters = HeldInputWaiters::get();
    std::lock_guard lock(waiters.mutex);
    armed_below_.store(floor);
    // Under the lock every wake-up takes: a fall below the level cannot come between this
    // look and the link.
    const bool room = g_total.load() < level;
    if (held_.load() < floor || room) {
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
            const std::size_t now = add_to_process(beyond_floor(before + n) - beyond_floor(before));
            if (now >= kHeldInputLimit && g_shed_pending.load() == 0) {
                HeldInputWaiters::get().shed();
            }
            return;
        }
    }
}

void HeldAccount::charge_below(std::size_t n, const HeldAccount* ancestor) {
    for (HeldAccount* a = this; a != ancestor; a = a->parent_.get()) {
        a->held_.fetch_add(n);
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
