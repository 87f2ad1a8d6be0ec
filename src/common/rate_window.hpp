#pragma once
// Counting events of one kind against a rate: the budgets the protocol engines give to
// frames that cost the server work without producing anything for an application.

#include <chrono>
#include <cstdint>

namespace velmor {

// At most `limit` events in any window of `period` that starts with the first event after
// the previous window ended.
class RateWindow {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    RateWindow(std::uint32_t limit, std::chrono::steady_clock::duration period)
        : limit_(limit), period_(period) {}

    // Counts one event at `now`; false when it is one too many for the current window.
    bool admit(Instant now) {
        if (!started_ || now - window_start_ >= period_) {
            started_ = true;
            window_start_ = now;
            count_ = 0;
        }
        if (count_ >= limit_) {
            return false;
        }
        ++count_;
        return true;
    }

  private:
    std::uint32_t limit_;
    std::chrono::steady_clock::duration period_;
    Instant window_start_{};
    std::uint32_t count_ = 0;
    bool started_ = false;
};

}  // namespace velmor
