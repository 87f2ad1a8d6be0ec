#include "runtime/task_set.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <exception>
#include <utility>
#include <vector>

namespace velmor::runtime {

TaskSet::~TaskSet() {
    if (state_) {
        // Joins first: a task ended by the abort below may finish on its own thread at once,
        // and must not be reaped into a pending join as if it had finished on its own.
        state_->abort_joins();
        state_->abort_all();
    }
}

namespace detail {

namespace {

// The completion handler of one spawned task. Holds the set weakly (the set may be gone by
// the time a task finishes) and the task strongly (its signal must outlive the coroutine).
struct TaskDone {
    std::weak_ptr<TaskSetState> set;
    std::uint64_t id;
    std::shared_ptr<TaskSetState::Task> task;

    void operator()(std::exception_ptr) {
        // The task's exception, cancellation included, ends it like a return.
        if (auto state = set.lock()) {
            state->task_finished(id);
        }
    }
};

void emit_abort(TaskSetState::Task& task) {
    task.signal.emit(asio::cancellation_type::terminal);
}

}  // namespace

void TaskSetState::spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
    auto task = std::make_shared<Task>(ex);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++next_id_;
        running_.emplace(id, task);
    }
    // co_spawn installs the task's cancellation handler in the signal's slot, so it runs on
    // the task's executor like every emit. An abort requested before that point would emit
    // into an empty slot and be lost, hence the flag checked right after co_spawn.
    asio::post(
        ex, [task, done = TaskDone{weak_from_this(), id, task}, body = std::move(body)]() mutable {
            asio::co_spawn(task->executor, std::move(body),
                           asio::bind_cancellation_slot(task->signal.slot(), std::move(done)));
            if (task->abort_requested.load()) {
                emit_abort(*task);
            }
        });
}

std::size_t TaskSetState::size() {
    std::lock_guard lock(mutex_);
    return running_.size() + finished_;
}

void TaskSetState::start_join(JoinWaiter* w, asio::cancellation_slot slot) {
    std::error_code result;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            // Unreachable through TaskSet (its destructor closes the state); kept so that a
            // closed state never holds a waiter nobody would complete.
            result = asio::error::operation_aborted;
        } else if (finished_ == 0) {
            w->key = ++next_key_;
            arm_cancellation(slot, shared_from_this(), w->key);
            joiners_.push_back(w);
            return;
        } else {
            --finished_;
        }
    }
    w->complete(result);
}

void TaskSetState::cancel_wait(std::uint64_t key) {
    JoinWaiter* cancelled = nullptr;
    {
        std::lock_guard lock(mutex_);
        cancelled = joiners_.remove(key);
    }
    if (cancelled != nullptr) {
        cancelled->complete(asio::error::operation_aborted);
    }
}

void TaskSetState::task_finished(std::uint64_t id) {
    JoinWaiter* joiner = nullptr;
    {
        std::lock_guard lock(mutex_);
        running_.erase(id);
        joiner = closed_ ? nullptr : joiners_.pop_front();
        if (joiner == nullptr) {
            ++finished_;
        }
    }
    if (joiner != nullptr) {
        joiner->complete(std::error_code());
    }
}

void TaskSetState::abort_all() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.reserve(running_.size());
        for (auto& [id, task] : running_) {
            tasks.push_back(task);
        }
    }
    for (auto& task : tasks) {
        task->abort_requested.store(true);
        // Signals are not thread-safe: emit on the task's own executor.
        asio::post(task->executor, [task] { emit_abort(*task); });
    }
}

void TaskSetState::abort_joins() {
    WaiterQueue<JoinWaiter> joiners;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        joiners = std::move(joiners_);
    }
    while (auto* w = joiners.pop_front()) {
        w->complete(asio::error::operation_aborted);
    }
}

}  // namespace detail
}  // namespace velmor::runtime
