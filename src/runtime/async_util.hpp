#pragma once
// The two ways of putting an item into a bounded channel from a task: both try without waiting
// first, then wait for a free slot (the back-pressure between a protocol reader and the
// application), and drop the item when the receiver is gone. `send_if_open` also reports
// whether the item was delivered, for callers that must learn the reader stopped reading.
//
// Cancellation of the calling task while it waits propagates as the usual operation_aborted
// exception; the item is then dropped, never half-delivered.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "runtime/channel.hpp"

namespace velmor::runtime {

// True once `item` is queued; false when the channel was closed before or while waiting (the
// item is dropped).
template <typename T>
asio::awaitable<bool> send_if_open(Sender<T>& sender, T item) {
    switch (sender.try_send(item)) {
        case TrySendResult::Sent:
            co_return true;
        case TrySendResult::Closed:
            co_return false;
        case TrySendResult::Full:
            break;
    }
    co_return co_await sender.async_send(std::move(item), asio::use_awaitable);
}

// Queues `item`, waiting for a slot when the channel is full; when the channel is closed the
// item is dropped and the caller never learns it.
template <typename T>
asio::awaitable<void> send_best_effort(Sender<T>& sender, T item) {
    (void)co_await send_if_open(sender, std::move(item));
}

}  // namespace velmor::runtime
