#include "server/shed_retry.hpp"

#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "common/held_input.hpp"
#include "server/latest_run.hpp"

namespace velmor::server {

struct ShedRetry::State {
    explicit State(asio::any_io_executor executor)
        : executor(executor), timer(std::move(executor)) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    // When the armed look comes (none: not armed).
    std::optional<std::chrono::steady_clock::time_point> due;
    bool closed = false;
};

namespace {

// The latest run started: the hook runs on whatever thread found the process past its
// limit.
LatestRun<ShedRetry::State> g_latest;

void arm(const std::shared_ptr<ShedRetry::State>& state, std::chrono::steady_clock::time_point at) {
    ShedRetry::State& s = *state;
    if (s.closed || (s.due && *s.due <= at)) {
        return;  // a look comes by then anyway
    }
    s.due = at;
    s.timer.expires_at(at);
    s.timer.async_wait([state](std::error_code ec) {
        if (ec || state->closed) {
            return;  // moved earlier (a newer wait took over), or the run ended
        }
        state->due.reset();
        held_input_shed_again();
    });
}

void retry_after(std::chrono::milliseconds after) {
    const auto at = std::chrono::steady_clock::now() + after;
    g_latest.post([at](const std::shared_ptr<ShedRetry::State>& state) { arm(state, at); });
}

}  // namespace

ShedRetry::ShedRetry(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
    g_latest.set(state_);
    set_held_input_shed_retry_hook(&retry_after);
}

ShedRetry::~ShedRetry() {
    g_latest.forget(state_);
    state_->closed = true;
    state_->timer.cancel();
}

}  // namespace velmor::server
