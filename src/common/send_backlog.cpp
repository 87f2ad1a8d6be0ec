#include "common/send_backlog.hpp"

#include <algorithm>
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

// ---- ConnectionBacklog ---------------------------------------------------------------------

ConnectionBacklog::~ConnectionBacklog() = default;

void ConnectionBacklog::report_unsent(std::size_t unsent, bool blocked, std::size_t wrote) {
    written_ += wrote;
    const std::size_t taken = written_ > unsent ? written_ - unsent : 0;
    if (blocked) {
        taken_at_lag_ = taken;
        keeping_up_.store(false);
        return;
    }
    if (!lagging() || taken < taken_at_lag_ + kKeepUpProof) {
        return;
    }
    keeping_up_.store(true);
    if (!watched()) {
        return;
    }
    // The marks grew: senders held back by the lagging ones may go on.
    std::lock_guard lock(mutex_);
    for (SendBacklog* b = watch_head_; b != nullptr;) {
        SendBacklog* next = b->watch_next_;
        if (!b->queued_ && b->own_clear()) {
            own_clear_locked(*b);
        }
        b = next;
    }
    wake_locked();
}

void ConnectionBacklog::set_parked(std::uint32_t id, bool parked) {
    std::lock_guard lock(mutex_);
    if (parked) {
        parked_ids_.insert(id);
    } else {
        parked_ids_.erase(id);
    }
    auto found = streams_.find(id);
    if (found == streams_.end()) {
        return;
    }
    SendBacklog& b = *found->second;
    if (b.parked_.load(std::memory_order_relaxed) == parked) {
        return;
    }
    // The connection's parked_ is the sum of its streams' in_parked_, always exactly: a
    // stream leaves with what it brought. A charge or a release that races the parking
    // (they take no lock on a stream that is not parked) may be missed here; a charge so
    // missed only makes the connection count more than it holds, and a release so missed
    // is taken out of in_parked_ by the stream's later releases, or when it leaves.
    b.parked_.store(parked, std::memory_order_relaxed);
    if (parked) {
        b.in_parked_ = b.bytes_.load();
        parked_.fetch_add(b.in_parked_);
        wake_locked();
    } else {
        parked_.fetch_sub(std::exchange(b.in_parked_, 0));
        // Its own marks grew back.
        if (b.wake_ != nullptr && !b.queued_ && b.own_clear()) {
            own_clear_locked(b);
        }
        wake_locked();
    }
}

void ConnectionBacklog::link_watch_locked(SendBacklog& b) {
    b.watch_prev_ = nullptr;
    b.watch_next_ = watch_head_;
    if (watch_head_ != nullptr) {
        watch_head_->watch_prev_ = &b;
    }
    watch_head_ = &b;
    update_watched_locked();
}

void ConnectionBacklog::unlink_watch_locked(SendBacklog& b) {
    if (b.watch_prev_ != nullptr) {
        b.watch_prev_->watch_next_ = b.watch_next_;
    } else if (watch_head_ == &b) {
        watch_head_ = b.watch_next_;
    }
    if (b.watch_next_ != nullptr) {
        b.watch_next_->watch_prev_ = b.watch_prev_;
    }
    b.watch_prev_ = nullptr;
    b.watch_next_ = nullptr;
    unqueue_locked(b);
    update_watched_locked();
}

void ConnectionBacklog::queue_locked(SendBacklog& b) {
    if (b.queued_) {
        return;
    }
    b.queued_ = true;
    b.queue_next_ = nullptr;
    b.queue_prev_ = queue_tail_;
    if (queue_tail_ != nullptr) {
        queue_tail_->queue_next_ = &b;
    } else {
        queue_head_ = &b;
    }
    queue_tail_ = &b;
}

void ConnectionBacklog::unqueue_locked(SendBacklog& b) {
    if (!b.queued_) {
        return;
    }
    b.queued_ = false;
    if (b.queue_prev_ != nullptr) {
        b.queue_prev_->queue_next_ = b.queue_next_;
    } else {
        queue_head_ = b.queue_next_;
    }
    if (b.queue_next_ != nullptr) {
        b.queue_next_->queue_prev_ = b.queue_prev_;
    } else {
        queue_tail_ = b.queue_prev_;
    }
    b.queue_prev_ = nullptr;
    b.queue_next_ = nullptr;
}

void ConnectionBacklog::update_watched_locked() {
    watched_.store(watch_head_ != nullptr);
}

void ConnectionBacklog::own_clear_locked(SendBacklog& b) {
    if (b.own_only_) {
        fire_locked(b);
    } else {
        queue_locked(b);
    }
}

void ConnectionBacklog::fire_locked(SendBacklog& b) {
    unlink_watch_locked(b);
    SendBacklog::Wake wake = std::exchange(b.wake_, nullptr);
    b.armed_.store(false);
    if (wake != nullptr) {
        wake(b.target_);
    }
}

std::size_t ConnectionBacklog::active_for(const SendBacklog& b) const {
    const std::size_t now = active();
    if (b.slow()) {
        return now;
    }
    // Keeping up, a sender's own last piece is the one written while it makes the next.
    const std::size_t own = std::min(b.last_piece_.load(std::memory_order_relaxed), b.bytes());
    return now > own ? now - own : 0;
}

void ConnectionBacklog::wake_locked() {
    const SendMarks m = marks();
    while (queue_head_ != nullptr) {
        SendBacklog& b = *queue_head_;
        const std::size_t mine = b.promised_.load(std::memory_order_relaxed);
        // Room is what the connection holds and what it promised to the senders woken
        // before, who may not have sent yet: they go in turn, not all at once. One always
        // goes when nothing is promised, so that nobody waits for room nobody takes.
        if (active_for(b) + (promised_ - mine) > m.low) {
            return;
        }
        const std::size_t last = b.last_piece_.load(std::memory_order_relaxed);
        const std::size_t expect = last != 0 ? last : last_piece_.load(std::memory_order_relaxed);
        promised_ = promised_ - mine + expect;
        b.promised_.store(expect, std::memory_order_relaxed);
        fire_locked(b);
    }
}

// ---- SendBacklog ---------------------------------------------------------------------------

SendBacklog::SendBacklog(std::shared_ptr<ConnectionBacklog> connection, std::uint32_t stream_id)
    : connection_(connection ? std::move(connection) : std::make_shared<ConnectionBacklog>()),
      stream_id_(stream_id) {
    if (stream_id_ != 0) {
        std::lock_guard lock(connection_->mutex_);
        connection_->streams_[stream_id_] = this;
        parked_.store(connection_->parked_ids_.contains(stream_id_), std::memory_order_relaxed);
    }
}

SendBacklog::~SendBacklog() {
    ConnectionBacklog& c = *connection_;
    std::lock_guard lock(c.mutex_);
    if (wake_ != nullptr) {
        c.unlink_watch_locked(*this);
        wake_ = nullptr;
    }
    if (stream_id_ != 0) {
        auto found = c.streams_.find(stream_id_);
        if (found != c.streams_.end() && found->second == this) {
            c.streams_.erase(found);
        }
        c.parked_.fetch_sub(std::exchange(in_parked_, 0));
    }
    if (const std::size_t promised = promised_.exchange(0); promised != 0) {
        c.promised_ -= promised;
        c.wake_locked();
    }
}

std::size_t SendBacklog::ahead() const {
    const std::uint64_t start = last_start_.load();
    const std::uint64_t released = released_total_.load();
    return start > released ? static_cast<std::size_t>(start - released) : 0;
}

bool SendBacklog::own_over() const {
    const SendMarks m = marks();
    if (bytes_.load() <= m.high) {
        return false;
    }
    return slow() || ahead() > m.low;
}

bool SendBacklog::own_clear() const {
    const SendMarks m = marks();
    if (bytes_.load() <= m.low) {
        return true;
    }
    return !slow() && ahead() <= m.low;
}

void SendBacklog::add(std::size_t n) {
    ConnectionBacklog& c = *connection_;
    if (stream_id_ != 0 && parked_.load()) {
        // A parked stream's bytes count apart: they move under the lock.
        std::lock_guard lock(c.mutex_);
        bytes_.fetch_add(n);
        c.total_.fetch_add(n);
        if (parked_.load(std::memory_order_relaxed)) {
            in_parked_ += n;
            c.parked_.fetch_add(n);
        }
        return;
    }
    // Every piece of every stream passes here and in sub(), on the loop thread and on the
    // network thread: the connection's lock is left alone unless someone waits.
    bytes_.fetch_add(n);
    c.total_.fetch_add(n);
}

void SendBacklog::sub(std::size_t n) {
    ConnectionBacklog& c = *connection_;
    std::unique_lock lock(c.mutex_, std::defer_lock);
    if (stream_id_ != 0 && parked_.load()) {
        lock.lock();
        bytes_.fetch_sub(n);
        c.total_.fetch_sub(n);
        if (parked_.load(std::memory_order_relaxed)) {
            const std::size_t counted = std::min(n, in_parked_);
            in_parked_ -= counted;
            c.parked_.fetch_sub(counted);
        }
    } else {
        bytes_.fetch_sub(n);
        c.total_.fetch_sub(n);
        // Sequentially consistent, as watch()'s steps: either this release sees the watch,
        // or the watch sees what was released.
        if (!armed_.load() && !c.watched()) {
            return;
        }
        lock.lock();
    }
    if (wake_ != nullptr && !queued_ && own_clear()) {
        c.own_clear_locked(*this);
    }
    c.wake_locked();
}

void SendBacklog::charge(std::size_t n) {
    if (n == 0) {
        return;
    }
    last_start_.store(charged_total_.fetch_add(n));
    last_piece_.store(n, std::memory_order_relaxed);
    connection_->last_piece_.store(n, std::memory_order_relaxed);
    add(n);
    add_to_process(n);
    if (promised_.load(std::memory_order_relaxed) != 0) {
        went_on();  // the room promised to this sender is taken now
    }
}

void SendBacklog::charge_copy(std::size_t n) {
    if (n == 0) {
        return;
    }
    charged_total_.fetch_add(n);
    add(n);
    add_to_process(n);
}

void SendBacklog::release(std::size_t n) {
    if (n == 0) {
        return;
    }
    released_total_.fetch_add(n);
    sub(n);
    subtract_from_process(n);
}

bool SendBacklog::watch(Wake wake, void* target, bool own_only) {
    ConnectionBacklog& c = *connection_;
    std::lock_guard lock(c.mutex_);
    if (closed_.load()) {
        return false;
    }
    if (wake_ == nullptr) {
        c.link_watch_locked(*this);
    }
    // A sender that waits again has not taken the room it was promised: others may.
    c.promised_ -= promised_.exchange(0);
    wake_ = wake;
    target_ = target;
    own_only_ = own_only;
    armed_.store(true);
    if (!own_over() && (own_only || c.active_for(*this) <= c.marks().high)) {
        // Within the marks already (a release ran before the watch was seen).
        c.unlink_watch_locked(*this);
        wake_ = nullptr;
        armed_.store(false);
        return false;
    }
    if (!own_only && own_clear()) {
        if (c.queue_head_ == nullptr && c.active_for(*this) <= c.marks().low) {
            c.unlink_watch_locked(*this);
            wake_ = nullptr;
            armed_.store(false);
            return false;
        }
        // Only the connection's room is missing: wait in its queue, in turn.
        c.queue_locked(*this);
    }
    return true;
}

void SendBacklog::unwatch() {
    ConnectionBacklog& c = *connection_;
    std::lock_guard lock(c.mutex_);
    if (wake_ == nullptr) {
        return;
    }
    c.unlink_watch_locked(*this);
    wake_ = nullptr;
    armed_.store(false);
}

void SendBacklog::went_on() {
    ConnectionBacklog& c = *connection_;
    std::lock_guard lock(c.mutex_);
    const std::size_t promised = promised_.exchange(0);
    if (promised == 0) {
        return;
    }
    c.promised_ -= promised;
    c.wake_locked();
}

void SendBacklog::close() {
    closed_.store(true);
    ConnectionBacklog& c = *connection_;
    std::lock_guard lock(c.mutex_);
    c.promised_ -= promised_.exchange(0);
    if (wake_ != nullptr) {
        c.fire_locked(*this);
    }
    c.wake_locked();
}

}  // namespace velmor
