/*
 * Moves command batches from a connection's stream coroutines to its connection loop, with all
 * shared state behind one mutex. A batch first pays one permit per command, then joins its
 * stream's entry in `pending_`, whose id stands in `ready_`, and `wakeup_` is notified. `drain`
 * moves the batches out, while their permits come back only through `release`, or when a reset or
 * close discards them. Returned permits go to waiting `enqueue` calls first and to room watchers
 * after that. The functions ending in `_locked` expect the caller to hold `mutex_`.
 */
#include "h2/writer_ingress.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "common/smallvec_deque.hpp"
#include "runtime/as_tuple.hpp"

namespace velmor::h2 {

namespace {

VelmorError writer_closed() {
    return H2Error::of(H2ErrorKind::WriterClosed);
}
VelmorError stream_refused() {
    return H2Error::of(H2ErrorKind::StreamChannelClosed);
}
}  // namespace

// One enqueue waiting for permits; lives in the waiting coroutine's frame.
struct WriterIngress::PermitWait {
    std::size_t count = 0;
    // Written under the mutex when the waiter leaves the queue; a cancelled waiter reads it to
    // tell whether it owns permits that must go back.
    bool granted = false;
    runtime::Notifier ready;
};

WriterIngress::StreamEntry& WriterIngress::entry_locked(std::uint32_t id) {
    auto [it, inserted] = pending_.try_emplace(id);
    if (inserted) {
        // The id is listed only when its entry is created, so a stream with several batches still
        // appears once and keeps its first place in the order.
        ready_.push_back(id);
    }
    return it->second;
}

// With 10 permits free and waiters for 12 and 3, nobody is granted. Once 2 more come back the
// first takes all 12, and the second goes on waiting.
void WriterIngress::grant_locked() {
    // First come, first served: a large waiter at the front holds back smaller ones behind
    // it, so no waiter starves.
    while (!permit_waiters_.empty() && permit_waiters_.front()->count <= available_) {
        PermitWait* w = permit_waiters_.front();
        permit_waiters_.erase(permit_waiters_.begin());
        available_ -= w->count;
        w->granted = true;
        w->ready.notify();
    }
}

void WriterIngress::return_permits_locked(std::size_t n) {
    available_ += n;
    // Waiters are served before the watchers are checked, so a watcher is judged by the permits
    // that are really left over.
    grant_locked();
    wake_room_watchers_locked();
}

bool WriterIngress::has_room_locked(std::uint32_t id, std::size_t commands) const {
    // One undrained batch at most: the connection must see what a stream queued before it
    // can mark the stream full, so a stream task that never waits in enqueue could otherwise
    // hand over batch after batch between two passes of the connection.
    if (auto it = pending_.find(id); it != pending_.end() && !it->second.batches.empty()) {
        return false;
    }
    // A queued waiter blocks this path even when permits are free, so `try_enqueue` cannot
    // overtake an `enqueue` that came earlier.
    return !full_.contains(id) && permit_waiters_.empty() && available_ >= commands;
}

void WriterIngress::wake_room_watchers_locked() {
    // Only watchers that may succeed now: the others would wake just to find no room.
    for (auto it = room_watchers_.begin(); it != room_watchers_.end();) {
        if (closed_ || refused_.contains(it->first) ||
            has_room_locked(it->first, it->second.commands)) {
            it->second.room->notify();
            it = room_watchers_.erase(it);
        } else {
            ++it;
        }
    }
}

void WriterIngress::wake_full_waiter_locked(std::uint32_t id) {
    if (auto it = full_waiters_.find(id); it != full_waiters_.end()) {
        it->second->notify();
        full_waiters_.erase(it);
    }
}

asio::awaitable<VoidResult> WriterIngress::enqueue(std::uint32_t id, CommandBatch batch) {
    if (batch.empty()) {
        co_return VoidResult{};
    }
    // Only 64 permits exist, so a batch of 65 could never be granted and would hold up every
    // waiter behind it.
    if (batch.size() > kIngressPermits) {
        internal_invariant_failed("a writer command batch fits in the ingress permits");
    }
    // The stream's own bound first: a stream whose body fills the writer waits without
    // holding permits other streams need.
    for (;;) {
        // Each round uses a new notifier and repeats all the checks: the wake may come from
        // `set_full`, `drop_stream` or `close`, and the stream may be full again before the
        // coroutine runs.
        runtime::Notifier writable;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                co_return fail(writer_closed());
            }
            if (refused_.contains(id)) {
                co_return fail(stream_refused());
            }
            if (!full_.contains(id)) {
                break;
            }
            full_waiters_[id] = &writable;
        }
        auto [ec] = co_await writable.async_wait(runtime::kAsTuple);
        if (ec) {
            std::lock_guard lock(mutex_);
            // The entry points into this coroutine's frame, so it must be gone before the frame
            // is. It may already have been removed by a wake that raced with the cancellation.
            if (auto it = full_waiters_.find(id);
                it != full_waiters_.end() && it->second == &writable) {
                full_waiters_.erase(it);
            }
            co_return fail(IoError::from_errno(ECANCELED));
        }
    }

    PermitWait wait;
    wait.count = batch.size();
    bool must_wait = false;
    {
        std::lock_guard lock(mutex_);
        if (permit_waiters_.empty() && available_ >= wait.count) {
            available_ -= wait.count;
            wait.granted = true;
        } else {
            // The queue holds a pointer into this frame, which therefore has to leave the queue,
            // by grant or by cancellation, before the coroutine ends.
            permit_waiters_.push_back(&wait);
            must_wait = true;
        }
    }
    if (must_wait) {
        auto [ec] = co_await wait.ready.async_wait(runtime::kAsTuple);
        if (ec) {
            std::lock_guard lock(mutex_);
            auto it = std::find(permit_waiters_.begin(), permit_waiters_.end(), &wait);
            // Still queued means no permits were taken, but the place in line was: with 5 free,
            // cancelling a front waiter for 10 lets one for 3 behind it through. If the grant came
            // before the cancellation was seen, the permits are returned, or they would be lost to
            // the connection.
            if (it != permit_waiters_.end()) {
                permit_waiters_.erase(it);
                grant_locked();  // a waiter behind this one may fit now
            } else if (wait.granted) {
                return_permits_locked(wait.count);
            }
            co_return fail(IoError::from_errno(ECANCELED));
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The lock was released during the waits, so a reset or close may have happened since the
        // first check. The permits go back before failing, as no batch will carry them.
        if (closed_ || refused_.contains(id)) {
            const bool closed = closed_;
            return_permits_locked(wait.count);
            co_return fail(closed ? writer_closed() : stream_refused());
        }
        entry_locked(id).batches.push_back(std::move(batch));
    }
    wakeup_.notify();
    co_return VoidResult{};
}

Result<bool> WriterIngress::try_enqueue(std::uint32_t id, CommandBatch& batch) {
    if (batch.size() > kIngressPermits) {
        internal_invariant_failed("a writer command batch fits in the ingress permits");
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return fail(writer_closed());
        }
        if (refused_.contains(id)) {
            return fail(stream_refused());
        }
        // Tested after the closed and refused checks, so an empty batch reports those failures
        // here, whereas `enqueue` accepts it without looking.
        if (batch.empty()) {
            return true;
        }
        if (!has_room_locked(id, batch.size())) {
            return false;
        }
        available_ -= batch.size();
        entry_locked(id).batches.push_back(std::move(batch));
        // A moved-from vector has no guaranteed content; clearing it gives the caller a batch that
        // is certainly empty.
        batch.clear();
    }
    wakeup_.notify();
    return true;
}

void WriterIngress::watch_room(std::uint32_t id, std::size_t commands, runtime::Notifier& room) {
    std::lock_guard lock(mutex_);
    // The check and the registration share one lock, so room that appears between them cannot be
    // missed.
    if (closed_ || refused_.contains(id) || has_room_locked(id, commands)) {
        room.notify();
        room_watchers_.erase(id);
        return;
    }
    room_watchers_[id] = RoomWatch{commands, &room};
}

void WriterIngress::unwatch_room(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    room_watchers_.erase(id);
}

asio::awaitable<void> WriterIngress::wait_reset(std::uint32_t id) {
    runtime::Notifier reset;
    watch_reset(id, reset);
    // `watch_reset` may have notified already, so this relies on the notifier remembering a
    // notification that precedes the wait.
    auto [ec] = co_await reset.async_wait(runtime::kAsTuple);
    if (ec) {
        unwatch_reset(id, reset);
    }
}

void WriterIngress::watch_reset(std::uint32_t id, runtime::Notifier& reset) {
    std::lock_guard lock(mutex_);
    if (closed_ || refused_.contains(id)) {
        reset.notify();
        return;
    }
    reset_waiters_[id] = &reset;
}

void WriterIngress::unwatch_reset(std::uint32_t id, runtime::Notifier& reset) {
    std::lock_guard lock(mutex_);
    // The pointer is compared so that a late call does not remove a newer watcher of the same
    // stream.
    if (auto it = reset_waiters_.find(id); it != reset_waiters_.end() && it->second == &reset) {
        reset_waiters_.erase(it);
    }
}

void WriterIngress::stream_ended(std::uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // Creates an entry even when no batch is queued, so that `drain` reports the end. It needs
        // no permits and thus never waits.
        entry_locked(id).task_ended = true;
    }
    wakeup_.notify();
}

void WriterIngress::body_taken(std::uint32_t id) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Taking the mark away makes one mark cause one wake; later takes stay silent until
        // `mark_parked` is called again.
        wake = parked_.erase(id) != 0;
    }
    if (wake) {
        wakeup_.notify();
    }
}

std::vector<DrainedStream> WriterIngress::drain() {
    std::vector<DrainedStream> out;
    std::lock_guard lock(mutex_);
    out.reserve(ready_.size());
    for (std::uint32_t id : ready_) {
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            continue;
        }
        DrainedStream d{id, std::move(it->second.batches), it->second.task_ended};
        // With the entry gone, the stream's next batch or end notice lists its id in `ready_`
        // afresh.
        pending_.erase(it);
        if (d.task_ended) {
            // The task is gone: nothing of it waits any more.
            refused_.erase(id);
            full_.erase(id);
            parked_.erase(id);
        }
        out.push_back(std::move(d));
    }
    ready_.clear();
    return out;
}

void WriterIngress::release(std::size_t commands) {
    if (commands == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // This also wakes a room watcher that was held back by its stream's undrained batch, since
    // `drain` itself notifies nobody.
    return_permits_locked(commands);
}

void WriterIngress::drop_stream(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    if (auto it = pending_.find(id); it != pending_.end()) {
        std::size_t n = 0;
        for (const CommandBatch& b : it->second.batches) {
            n += b.size();
        }
        it->second.batches.clear();
        // An entry with an end notice stays, emptied of batches, because draining it is what lifts
        // the refusal. Discarded batches of 3 and 2 commands return 5 permits either way.
        if (!it->second.task_ended) {
            pending_.erase(it);
            // A later end notice makes the stream ready again, behind the others.
            std::erase(ready_, id);
        }
        return_permits_locked(n);
    }
    // An `enqueue` of this stream that was just granted permits needs the lock to go on, so it
    // finds the refusal and gives them back.
    refused_.insert(id);
    full_.erase(id);
    wake_full_waiter_locked(id);
    wake_room_watchers_locked();
    if (auto it = reset_waiters_.find(id); it != reset_waiters_.end()) {
        it->second->notify();
        reset_waiters_.erase(it);
    }
}

void WriterIngress::set_full(std::uint32_t id, bool full) {
    std::lock_guard lock(mutex_);
    if (full) {
        // Holds back later calls only: an `enqueue` already past its full check and waiting for
        // permits still queues its batch.
        full_.insert(id);
        return;
    }
    full_.erase(id);
    wake_full_waiter_locked(id);
    wake_room_watchers_locked();
}

void WriterIngress::mark_parked(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    parked_.insert(id);
}

void WriterIngress::close() {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    std::size_t n = 0;
    for (auto& [id, entry] : pending_) {
        for (const CommandBatch& b : entry.batches) {
            n += b.size();
        }
    }
    pending_.clear();
    ready_.clear();
    // Waiters for permits get them as the discarded batches return theirs, then see the
    // close; waiters behind a large batch are woken all the same.
    available_ += n;
    while (!permit_waiters_.empty()) {
        PermitWait* w = permit_waiters_.front();
        permit_waiters_.erase(permit_waiters_.begin());
        // Waiters are released whether or not their count is covered, so the subtraction is capped
        // to keep the unsigned count from wrapping: with 4 free, a waiter for 10 takes 4. On
        // resuming they queue nothing, as `closed_` is set.
        available_ -= std::min(available_, w->count);
        w->granted = true;
        w->ready.notify();
    }
    for (auto& [id, w] : full_waiters_) {
        w->notify();
    }
    full_waiters_.clear();
    for (auto& [id, w] : reset_waiters_) {
        w->notify();
    }
    reset_waiters_.clear();
    full_.clear();
    parked_.clear();
    // With `closed_` set, every watcher qualifies, so this notifies them all and empties the map.
    wake_room_watchers_locked();
}

bool WriterIngress::has_work() {
    std::lock_guard lock(mutex_);
    return !ready_.empty();
}

std::size_t WriterIngress::stream_entries() {
    std::lock_guard lock(mutex_);
    // Counts entries, not streams: one with a single queued batch adds 2, for `ready_` and
    // `pending_`.
    return ready_.size() + pending_.size() + refused_.size() + full_.size() + full_waiters_.size() +
           reset_waiters_.size() + parked_.size() + room_watchers_.size();
}

void WriterIngress::request_shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    // The flag is stored before either notification, so whichever wait ends first finds it set.
    wakeup_.notify();
    shutdown_wakeup_.notify();
}

bool WriterIngress::shutdown_requested() {
    std::lock_guard lock(mutex_);
    return shutdown_;
}

}  // namespace velmor::h2
