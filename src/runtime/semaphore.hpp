#pragma once
// A counting semaphore whose permits are only ever taken without waiting (admission control:
// a request that finds no permit is refused, it never queues). Taking is one atomic
// compare-and-swap loop that succeeds only while a permit is left; a permit is an owned RAII
// value that gives itself back when dropped, on whatever thread that happens.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmor::runtime {

class SemaphorePermit;

class Semaphore {
    struct Private {};

  public:
    // The largest permit count a semaphore holds.
    static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

    // A semaphore holding `permits` (at most kMaxPermits; more ends the process: callers
    // validate their configuration first).
    static std::shared_ptr<Semaphore> create(std::uint64_t permits);

    Semaphore(Private, std::uint64_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Permits currently free. A snapshot: other threads may change it at once.
    std::uint64_t available() const { return permits_.load(std::memory_order_acquire); }

  private:
    friend class SemaphorePermit;
    friend std::optional<SemaphorePermit> try_acquire(std::shared_ptr<Semaphore> semaphore);

    std::atomic<std::uint64_t> permits_;
};

// One permit of a semaphore, returned when the permit is destroyed. Move-only; a moved-from
// permit holds nothing.
class SemaphorePermit {
  public:
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

  private:
    friend std::optional<SemaphorePermit> try_acquire(std::shared_ptr<Semaphore> semaphore);

    explicit SemaphorePermit(std::shared_ptr<Semaphore> semaphore)
        : semaphore_(std::move(semaphore)) {}
    void release();

    std::shared_ptr<Semaphore> semaphore_;
};

// Takes one permit without waiting: nullopt when none is left (nothing changes then).
std::optional<SemaphorePermit> try_acquire(std::shared_ptr<Semaphore> semaphore);

}  // namespace velmor::runtime
