#pragma once
// The waits of an accepted session's loop, kept pending from one pass to the next.
//
// The loop waits on several sources: the transport's readiness (for reading, for
// writing), the next deadline, the application's notifier, the shutdown watch and, while
// its reading is paused, the peer's departure. A wait on each is started once and stays
// pending until its source fires; its completion runs on the loop's thread, records what
// fired and resumes the loop if it is suspended. So a pass that serves one message starts
// again only the wait its source used up: nothing is cancelled and started again on every
// pass (for a socket that would be a reactor re-registration each time, for the others a
// cancellation round trip through the executor). No wait consumes anything (readiness, a
// notification, a watch version), so a wait that fires while the loop is busy elsewhere
// loses nothing.
//
// The completions hold this state through a shared pointer and touch nothing else, so
// the loop may end while waits are pending; it cancels them (cancel_all) and suspends
// until each has completed before it returns, so nothing a wait refers to (the transport)
// goes before its completion ran. A cancellation of the loop's task resumes a suspended
// loop, which checks its cancellation state after every resume.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace velmor::websocket::detail {

// What the loop waits on; each has at most one wait pending, except the timer, whose
// wait is replaced when the deadline moves earlier (the replaced one completes aborted).
enum class LoopSource : std::uint8_t { Read, Write, Timer, App, Watch, Departure };

class LoopWaits : public std::enable_shared_from_this<LoopWaits> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LoopWaits(const asio::any_io_executor& executor)
        : executor_(executor), timer_(executor) {}
    LoopWaits(const LoopWaits&) = delete;
    LoopWaits& operator=(const LoopWaits&) = delete;

    bool pending(LoopSource source) const { return slot(source).outstanding != 0; }

    // Starts a wait on `source`: `start(handler)` launches the operation, whose
    // completion (void(std::error_code) or void(std::error_code, bool)) goes to the
    // loop's executor.
    template <typename Start>
    void start(LoopSource source, Start start) {
        Slot& s = slot(source);
        ++s.outstanding;
        // The runtime's primitives keep a waiting handler in memory from its associated
        // allocator: the recycling one reuses the last wait's block on this thread.
        start(asio::bind_cancellation_slot(
            s.cancel.slot(),
            asio::bind_executor(executor_,
                                asio::bind_allocator(asio::recycling_allocator<void>(),
                                                     Completion{shared_from_this(), source}))));
    }

    // Makes sure the timer wakes the loop no later than `deadline`. A pending wait for a
    // later deadline is replaced; one for an earlier deadline stays (the loop wakes early
    // once and arms the later deadline then).
    void arm_timer(Clock::time_point deadline) {
        if (timer_deadline_ && *timer_deadline_ <= deadline) {
            return;
        }
        timer_deadline_ = deadline;
        timer_.expires_at(deadline);  // a pending wait completes with operation_aborted
        ++slot(LoopSource::Timer).outstanding;
        timer_.async_wait(
            asio::bind_executor(executor_, Completion{shared_from_this(), LoopSource::Timer}));
    }

    // True once if a read wait completed without error since the last call.
    bool take_readable() { return std::exchange(readable_, false); }
    // The watch's sender went away: there is nothing more to wait for on it.
    bool watch_closed() const { return watch_closed_; }
    // True once if a departure wait completed without error since the last call.
    bool take_departed() { return std::exchange(departed_, false); }

    // Signature void(). Suspends the loop until a wait completes or the loop's task is
    // cancelled. At most one suspension at a time.
    auto suspend() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](Resume handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.template emplace<CancelSuspension>(shared_from_this());
                }
                suspended_.emplace(std::move(handler));
            },
            asio::use_awaitable);
    }

    // Cancels every pending wait; each still completes (suspend until none is pending).
    void cancel_all() {
        for (LoopSource source : {LoopSource::Read, LoopSource::Write, LoopSource::App,
                                  LoopSource::Watch, LoopSource::Departure}) {
            if (pending(source)) {
                slot(source).cancel.emit(asio::cancellation_type::terminal);
            }
        }
        timer_.cancel();
    }
    bool any_pending() const {
        for (const Slot& s : slots_) {
            if (s.outstanding != 0) {
                return true;
            }
        }
        return false;
    }

  private:
    using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

    struct Slot {
        asio::cancellation_signal cancel;  // lives as long as any wait that uses its slot
        std::size_t outstanding = 0;
    };

    struct Completion {
        std::shared_ptr<LoopWaits> waits;
        LoopSource source;
        void operator()(std::error_code ec) { waits->complete(source, ec, true); }
        void operator()(std::error_code ec, bool alive) { waits->complete(source, ec, alive); }
    };

    // Installed in the suspended loop's cancellation slot: resumes the loop, which reads
    // its cancellation state. Posted, since the slot's handler goes away once the loop
    // resumes.
    struct CancelSuspension {
        std::shared_ptr<LoopWaits> waits;
        void operator()(asio::cancellation_type_t type) {
            if (type != asio::cancellation_type::none) {
                asio::post(waits->executor_, [waits = waits] { waits->resume(); });
            }
        }
    };

    Slot& slot(LoopSource source) { return slots_[static_cast<std::size_t>(source)]; }
    const Slot& slot(LoopSource source) const { return slots_[static_cast<std::size_t>(source)]; }

    void complete(LoopSource source, std::error_code ec, bool alive) {
        --slot(source).outstanding;
        switch (source) {
            case LoopSource::Read:
                readable_ = readable_ || !ec;
                break;
            case LoopSource::Timer:
                if (ec != asio::error::operation_aborted) {
                    timer_deadline_.reset();  // fired: the next pass arms the next one
                }
                break;
            case LoopSource::Watch:
                watch_closed_ = watch_closed_ || (!ec && !alive);
                break;
            case LoopSource::Departure:
                departed_ = departed_ || !ec;
                break;
            case LoopSource::Write:
            case LoopSource::App:
                break;
        }
        resume();
    }

    // Resumes the suspended loop inline, as any operation's completion resumes the
    // coroutine that awaits it: this runs on the loop's thread, last in a completion.
    void resume() {
        if (suspended_) {
            Resume handler = std::move(*suspended_);
            suspended_.reset();
            std::move(handler)();
        }
    }

    asio::any_io_executor executor_;
    asio::steady_timer timer_;
    std::optional<Clock::time_point> timer_deadline_;  // what the pending timer wait is for
    std::array<Slot, 6> slots_;
    bool readable_ = false;
    bool watch_closed_ = false;
    bool departed_ = false;
    std::optional<Resume> suspended_;
};

}  // namespace velmor::websocket::detail
