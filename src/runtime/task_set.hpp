#pragma once
// A set of spawned tasks that can be joined one at a time and aborted together: the accept
// loop's connection tasks. Each task runs by co_spawn on the executor it was given, with its
// own cancellation signal; a task's exception (its cancellation included) is swallowed and the
// task then counts as finished.
//
// The executor given to `spawn` must not run handlers concurrently (one io_context thread, or a
// strand): a task's cancellation signal is only touched through that executor.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "runtime/waiter.hpp"

namespace velmor::runtime {

namespace detail {

class TaskSetState : public std::enable_shared_from_this<TaskSetState> {
  public:
    using JoinWaiter = Waiter<NoPayload, std::error_code>;

    // One spawned task. Shared by the set, the task's completion handler and any posted
    // abort, so the signal lives until the task's coroutine has finished with it.
    struct Task {
        explicit Task(asio::any_io_executor ex) : executor(std::move(ex)) {}
        asio::any_io_executor executor;
        asio::cancellation_signal signal;  // used only on `executor`
        std::atomic<bool> abort_requested{false};
    };

    void spawn(asio::any_io_executor ex, asio::awaitable<void> task);
    std::size_t size();
    void start_join(JoinWaiter* w, asio::cancellation_slot slot);
    void cancel_wait(std::uint64_t key);
    void abort_all();
    // Completes pending joins with operation_aborted and takes no join after (the set is
    // going away).
    void abort_joins();
    // Called by a task's completion handler: reaps it into a waiting join, or counts it.
    void task_finished(std::uint64_t id);

  private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Task>> running_;
    std::size_t finished_ = 0;         // finished and not yet reaped
    WaiterQueue<JoinWaiter> joiners_;  // non-empty only while finished_ is 0
    bool closed_ = false;              // set by abort_joins; finished tasks reap nothing
    std::uint64_t next_id_ = 0;
    std::uint64_t next_key_ = 0;
};

}  // namespace detail

class TaskSet {
  public:
    TaskSet() : state_(std::make_shared<detail::TaskSetState>()) {}
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) = delete;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    // Aborts every running task; pending joins complete with operation_aborted. Tasks still
    // unwinding afterwards no longer touch the set.
    ~TaskSet();

    // Runs `task` on `ex` (started by a post, never inline in this call) as a member of the set.
    void spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
        state_->spawn(std::move(ex), std::move(task));
    }

    // Tasks spawned and not yet reaped: running ones plus finished ones no join has taken.
    std::size_t size() const { return state_->size(); }

    // Signature void(std::error_code). Completes, posted to the handler's executor, when a task
    // has finished, reaping it (at once if one already has). On an empty set it waits until a
    // task is spawned and finishes. Cancellation of any type completes it with
    // operation_aborted, reaping nothing.
    template <typename CompletionToken>
    auto async_join_next(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code)>(
            [](auto&& handler, std::shared_ptr<detail::TaskSetState> state) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                state->start_join(
                    detail::make_waiter<detail::NoPayload, std::error_code>(std::move(handler)),
                    slot);
            },
            token, state_);
    }

    // Requests terminal cancellation of every running task, each through its own executor.
    // The tasks unwind by exception at their current (or next) co_await and then count as
    // finished.
    void abort_all() { state_->abort_all(); }

  private:
    std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace velmor::runtime
