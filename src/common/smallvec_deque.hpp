#pragma once
// A first-in first-out queue over a vector of slots with N inline slots (no allocation while
// at most N slots are in use) that spills to the heap beyond that. Taking from the front is
// constant time: the front slot is emptied and a head index advances. Dead slots at the front
// are reclaimed when a push finds at least N of them making up at least half of the slots,
// and the queue resets to empty storage whenever its last live item is taken.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmor {

[[noreturn]] inline void internal_invariant_failed(const char* what) {
    std::fprintf(stderr, "velmor: internal error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

template <class T, std::size_t N>
class SmallVecDeque {
    static_assert(N > 0, "SmallVecDeque needs at least one inline slot");

  public:
    SmallVecDeque() = default;
    SmallVecDeque(const SmallVecDeque&) = delete;
    SmallVecDeque& operator=(const SmallVecDeque&) = delete;
    SmallVecDeque(SmallVecDeque&& other) noexcept { take_from(other); }
    SmallVecDeque& operator=(SmallVecDeque&& other) noexcept {
        if (this != &other) {
            destroy_all();
            release_heap();
            take_from(other);
        }
        return *this;
    }
    ~SmallVecDeque() {
        destroy_all();
        release_heap();
    }

    std::size_t size() const { return count_ - head_; }
    bool empty() const { return count_ == head_; }
    // Slot bookkeeping, exposed for tests of the reclaiming rules.
    std::size_t slot_count() const { return count_; }
    std::size_t head_index() const { return head_; }
    std::size_t slot_capacity() const { return capacity_; }
    bool spilled() const { return heap_ != nullptr; }

    void push_back(T item) {
        // Reclaim dead front slots once they are many and at least half of all slots.
        if (head_ >= N && 2 * head_ >= count_) {
            compact();
        }
        if (head_ == count_) {
            head_ = 0;
            count_ = 0;
        }
        if (count_ == capacity_) {
            grow();
        }
        new (slot(count_)) T(std::move(item));
        ++count_;
    }

    std::optional<T> pop_front() {
        if (head_ == count_) {
            return std::nullopt;
        }
        T* front = slot(head_);
        std::optional<T> out(std::move(*front));
        front->~T();
        ++head_;
        if (head_ == count_) {
            head_ = 0;
            count_ = 0;
        }
        return out;
    }

    // The i-th live item from the front (i < size()).
    const T& operator[](std::size_t i) const { return *slot(head_ + i); }

    T* front() { return empty() ? nullptr : slot(head_); }
    const T* front() const { return empty() ? nullptr : slot(head_); }
    T* back() { return empty() ? nullptr : slot(count_ - 1); }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = head_; i < count_; ++i) {
            f(*slot(i));
        }
    }

    void clear() {
        destroy_all();
        head_ = 0;
        count_ = 0;
    }

  private:
    T* slot(std::size_t i) {
        return heap_ != nullptr ? heap_ + i : std::launder(reinterpret_cast<T*>(inline_)) + i;
    }
    const T* slot(std::size_t i) const {
        return heap_ != nullptr ? heap_ + i : std::launder(reinterpret_cast<const T*>(inline_)) + i;
    }

    void compact() {
        std::size_t live = count_ - head_;
        for (std::size_t i = 0; i < live; ++i) {
            new (slot(i)) T(std::move(*slot(head_ + i)));
            slot(head_ + i)->~T();
        }
        head_ = 0;
        count_ = live;
    }

    void grow() {
        std::size_t new_capacity = capacity_ * 2;
        T* fresh =
            static_cast<T*>(::operator new(sizeof(T) * new_capacity, std::align_val_t(alignof(T))));
        for (std::size_t i = head_; i < count_; ++i) {
            new (fresh + (i - head_)) T(std::move(*slot(i)));
            slot(i)->~T();
        }
        release_heap();
        heap_ = fresh;
        capacity_ = new_capacity;
        count_ -= head_;
        head_ = 0;
    }

    void destroy_all() {
        for (std::size_t i = head_; i < count_; ++i) {
            slot(i)->~T();
        }
    }

    void release_heap() {
        if (heap_ != nullptr) {
            ::operator delete(heap_, std::align_val_t(alignof(T)));
            heap_ = nullptr;
            capacity_ = N;
        }
    }

    void take_from(SmallVecDeque& other) {
        head_ = 0;
        count_ = 0;
        capacity_ = N;
        heap_ = nullptr;
        if (other.heap_ != nullptr) {
            heap_ = std::exchange(other.heap_, nullptr);
            capacity_ = std::exchange(other.capacity_, N);
            head_ = std::exchange(other.head_, 0);
            count_ = std::exchange(other.count_, 0);
            return;
        }
        for (std::size_t i = other.head_; i < other.count_; ++i) {
            new (slot(count_)) T(std::move(*other.slot(i)));
            other.slot(i)->~T();
            ++count_;
        }
        other.head_ = 0;
        other.count_ = 0;
    }

    alignas(T) unsigned char inline_[sizeof(T) * N];
    T* heap_ = nullptr;
    std::size_t capacity_ = N;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace velmor
