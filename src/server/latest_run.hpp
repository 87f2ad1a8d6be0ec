#pragma once
// The server run started last, for the process-wide hooks that act on a run's timers (a
// trim after held input falls). The hooks run on whatever thread noticed, so they only
// post to that run's executor, where its timers wait.

#include <asio/post.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace velmor::server {

// `State` is a run's shared state, with the `executor` its timers wait on.
template <class State>
class LatestRun {
  public:
    void set(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex_);
        latest_ = state;
    }
    // Forgets `state` unless a later run took its place.
    void forget(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex_);
        if (latest_.lock() == state) {
            latest_.reset();
        }
    }
    // Has `fn(state)` run on the latest run's executor; nothing when no run is on.
    template <class Fn>
    void post(Fn fn) {
        std::shared_ptr<State> state;
        {
            std::lock_guard lock(mutex_);
            state = latest_.lock();
        }
        if (state) {
            // The posted handler holds the last reference if the run ends meanwhile, so the
            // state (and its timer) is never destroyed on this (foreign) thread.
            auto executor = state->executor;
            asio::post(executor, [state = std::move(state), fn = std::move(fn)] { fn(state); });
        }
    }

  private:
    std::mutex mutex_;
    std::weak_ptr<State> latest_;
};

}  // namespace velmor::server
