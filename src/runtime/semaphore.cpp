#include "runtime/semaphore.hpp"

#include <utility>

#include "common/smallvec_deque.hpp"

namespace velmor::runtime {

std::shared_ptr<Semaphore> Semaphore::create(std::uint64_t permits) {
    if (permits > kMaxPermits) {
        internal_invariant_failed("semaphore permits above the maximum");
    }
    return std::make_shared<Semaphore>(Private{}, permits);
}

std::optional<SemaphorePermit> try_acquire(std::shared_ptr<Semaphore> semaphore) {
    auto& permits = semaphore->permits_;
    std::uint64_t current = permits.load(std::memory_order_relaxed);
    while (current > 0) {
        // Acquire pairs with the release in SemaphorePermit::release: whatever the previous
        // holder did before giving the permit back happens before this take.
        if (permits.compare_exchange_weak(current, current - 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return SemaphorePermit(std::move(semaphore));
        }
    }
    return std::nullopt;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
    }
    return *this;
}

void SemaphorePermit::release() {
    if (semaphore_) {
        // No waiters to wake: the count is the whole state, so an atomic add gives the permit
        // back. Never exceeds kMaxPermits: only permits taken from this count return to it.
        semaphore_->permits_.fetch_add(1, std::memory_order_release);
        semaphore_.reset();
    }
}

}  // namespace velmor::runtime
