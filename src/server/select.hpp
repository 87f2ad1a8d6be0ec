#pragma once
// Waiting for the first of a few readiness events (socket readable, a deadline, the
// shutdown watch, a notifier) without exceptions and without a coroutine per branch: the
// branches are plain asynchronous operations in a parallel group; the losers complete
// with operation_aborted, which is an error value, not a thrown exception. Every branch
// here consumes nothing, so losing one never loses data; a wake-up that reached a losing
// branch is recovered by the caller re-reading the state it waits for.

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "http/request_context.hpp"
#include "runtime/on_executor.hpp"

namespace velmor::server {

enum class InputWait : std::uint8_t { Readable, TimedOut, ShutdownChanged, SenderGone, Failed };

// Waits until the socket is readable, the optional timeout passes, or (when `watch`) the
// shutdown watch changes.
template <class Socket>
asio::awaitable<InputWait> wait_input(Socket& socket, asio::steady_timer& timer,
                                      std::optional<std::chrono::nanoseconds> timeout,
                                      ShutdownReceiver* watch) {
    using asio::experimental::deferred;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (timeout) {
        timer.expires_after(*timeout);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    if (watch != nullptr) {
        auto [order, read_ec, timer_ec, watch_ec, alive] =
            co_await make_parallel_group(socket.async_wait(Socket::wait_read, deferred),
                                         timer.async_wait(deferred),
                                         runtime::on_executor(socket.get_executor(),
                                                              watch->async_changed(deferred)))
                .async_wait(wait_for_one(), asio::use_awaitable);
        switch (order[0]) {
            case 0: co_return read_ec ? InputWait::Failed : InputWait::Readable;
            case 1: co_return InputWait::TimedOut;
            default:
                if (watch_ec) {
                    co_return InputWait::Failed;
                }
                co_return alive ? InputWait::ShutdownChanged : InputWait::SenderGone;
        }
    }
    auto [order, read_ec, timer_ec] =
        co_await make_parallel_group(socket.async_wait(Socket::wait_read, deferred),
                                     timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        co_return read_ec ? InputWait::Failed : InputWait::Readable;
    }
    co_return InputWait::TimedOut;
}

}  // namespace velmor::server
