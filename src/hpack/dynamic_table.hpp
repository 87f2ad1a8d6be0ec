#pragma once
// The storage of an HPACK dynamic table (RFC 7541 §2.3.2, §4), shared by the decoder and
// the encoder: entries in insertion order, the oldest evicted first. Eviction is lazy: an
// evicted entry only moves an index, and the vector is compacted once the dead entries are
// many and at least half of it, so evicting costs amortised constant time.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace velmor::hpack {

// `Entry` has a member `size`: its RFC 7541 §4.1 size (name + value + 32).
template <class Entry>
class DynamicTableStorage {
  public:
    // Not from an RFC: a trade between memory held by dead entries and moves.
    static constexpr std::size_t kCompactionThreshold = 32;

    explicit DynamicTableStorage(std::size_t max_size) : max_size_(max_size) {}

    // The live entry at dynamic index k (0 = newest); requires k < live_count().
    const Entry& newest(std::size_t k) const { return entries_[entries_.size() - 1 - k]; }
    std::size_t live_count() const { return entries_.size() - evicted_; }
    std::size_t size() const { return size_; }
    std::size_t max_size() const { return max_size_; }
    // Inspection of the lazy eviction (tests).
    std::size_t vector_length() const { return entries_.size(); }
    std::size_t evicted() const { return evicted_; }

    // RFC 7541 §4.4: an entry larger than the max size empties the table and is not kept.
    void insert(Entry entry) {
        const std::size_t entry_size = entry.size;
        if (entry_size > max_size_) {
            clear();
            return;
        }
        evict_to_fit(entry_size);
        entries_.push_back(std::move(entry));
        size_ += entry_size;
    }

    // Evicts the oldest entries until size + extra fits the max size (RFC 7541 §4.3, §4.4).
    void evict_to_fit(std::size_t extra) {
        while (size_ + extra > max_size_ && evicted_ < entries_.size()) {
            size_ -= entries_[evicted_].size;
            ++evicted_;
        }
        if (size_ + extra > max_size_ || evicted_ == entries_.size()) {
            clear();
        } else if (evicted_ >= kCompactionThreshold && 2 * evicted_ >= entries_.size()) {
            entries_.erase(entries_.begin(),
                           entries_.begin() + static_cast<std::ptrdiff_t>(evicted_));
            evicted_ = 0;
        }
    }

    void set_max_size(std::size_t max_size) {
        max_size_ = max_size;
        evict_to_fit(0);
    }

  private:
    void clear() {
        entries_.clear();
        evicted_ = 0;
        size_ = 0;
    }

    std::vector<Entry> entries_;
    std::size_t evicted_ = 0;
    std::size_t size_ = 0;
    std::size_t max_size_;
};

}  // namespace velmor::hpack
