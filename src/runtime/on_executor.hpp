#pragma once
// Gives a deferred operation an associated executor.
//
// A parallel group hands each branch a handler of its own; that handler names no executor
// unless the branch's operation does. The runtime's primitives (notifier, watch, channel, task
// set) complete a waiting handler on its associated executor, so a branch built from one of
// them must be wrapped: `on_executor(ex, watch.async_changed(deferred))`. The group then
// completes the branch, and delivers its cancellation, on `ex` (the connection's io_context).

#include <type_traits>
#include <utility>

namespace velmor::runtime {

template <typename Executor, typename Op>
class OnExecutor {
  public:
    using executor_type = Executor;

    OnExecutor(Executor ex, Op op) : ex_(std::move(ex)), op_(std::move(op)) {}

    executor_type get_executor() const noexcept { return ex_; }

    // Launches the operation with `token`, as the wrapped operation would.
    template <typename Token>
    auto operator()(Token&& token) && {
        return std::move(op_)(std::forward<Token>(token));
    }

  private:
    Executor ex_;
    Op op_;
};

template <typename Executor, typename Op>
OnExecutor<std::decay_t<Executor>, std::decay_t<Op>> on_executor(Executor&& ex, Op&& op) {
    return {std::forward<Executor>(ex), std::forward<Op>(op)};
}

}  // namespace velmor::runtime
