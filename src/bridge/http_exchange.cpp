#include "bridge/http_exchange.hpp"

#include <asio/post.hpp>

#include "bridge/http_events.hpp"

using velmor::py::PyRef;

namespace velmor::bridge {

HttpExchange::HttpExchange(py::SharedTaskLocals locals, asio::any_io_executor executor,
                           http::RequestBodySource body)
    : locals_(std::move(locals)), executor_(std::move(executor)), body_kind_(body.kind) {
    switch (body.kind) {
        case http::RequestBodySource::Kind::Empty: break;
        case http::RequestBodySource::Kind::Full: full_body = std::move(body.full); break;
        case http::RequestBodySource::Kind::Streaming:
            stream_lock = std::make_shared<runtime::AsyncMutex>();
            stream.rx = std::move(body.stream);
            break;
    }
}

std::optional<HttpOutboundEvent> HttpExchange::take_ready(bool streaming, bool open) {
    runtime::Receiver<HttpOutboundEvent>* rx = nullptr;
    {
        std::lock_guard lock(lock_);
        if (auto event = queue_.pop_front()) {
            return event;
        }
        if (!streaming && !open) {
            return std::nullopt;
        }
        if (streaming && !channel_rx_ && !channel_tx_ && !send_closed_) {
            auto [tx, rx] = runtime::make_channel<HttpOutboundEvent>(kOutboundChannelCapacity);
            channel_tx_.emplace(std::move(tx));
            channel_rx_.emplace(std::move(rx));
        }
        if (channel_rx_) {
            rx = &*channel_rx_;
        }
    }
    if (rx == nullptr) {
        return std::nullopt;
    }
    auto item = rx->try_receive();
    if (item.has_value()) {
        return std::move(*item);
    }
    return std::nullopt;
}

runtime::Receiver<HttpOutboundEvent>* HttpExchange::channel_receiver() {
    std::lock_guard lock(lock_);
    return channel_rx_ ? &*channel_rx_ : nullptr;
}

void HttpExchange::drop_channel_events() {
    auto* rx = channel_receiver();
    if (rx == nullptr) {
        return;
    }
    while (rx->try_receive().has_value()) {
    }
}

void HttpExchange::close_body() {
    if (stream.rx) {
        // Thread-safe: the channel's state has its own lock; a receive still waiting on it
        // completes as closed.
        stream.rx->close();
    }
}

AppState HttpExchange::app_state() {
    std::lock_guard lock(lock_);
    return app_state_;
}

VoidResult HttpExchange::take_app_result() {
    std::lock_guard lock(lock_);
    return std::move(app_result_);
}

void HttpExchange::set_app_result(AppState state, VoidResult result) {
    if (!result) {
        if (auto* python = result.error().get_if<PythonError>()) {
            python->exception.reset();  // released here: this is the loop thread
        }
    }
    {
        std::lock_guard lock(lock_);
        app_state_ = state;
        app_result_ = std::move(result);
    }
    // Called from inside the task's last step, which holds its own reference.
    PyRef task = std::move(app_task);
    wake_driver_from_loop();
}

namespace {

// The driver wake-ups of one loop iteration, grouped by the network thread (io_context) the
// drivers run on. Loop thread only.
struct WakeBatch {
    asio::any_io_executor executor;
    std::vector<std::shared_ptr<HttpExchange>> exchanges;
};
thread_local std::vector<WakeBatch> t_wake_batches;
thread_local std::vector<WakeBatch> t_wake_spare;  // the last batch's storage, reused

// One post per network thread for the whole batch; the notifications then run on that
// thread, so resuming each driver is a local post there. Notifying from the loop thread
// instead cost a cross-thread post (an allocation on the loop thread, freed on the network
// thread, and a scheduler lock) per request.
void send_wake_batches() {
    std::vector<WakeBatch> batches;
    batches.swap(t_wake_spare);
    batches.swap(t_wake_batches);
    for (auto& batch : batches) {
        asio::post(batch.executor, [exchanges = std::move(batch.exchanges)] {
            for (const auto& exchange : exchanges) {
                exchange->wake_driver();
            }
        });
    }
    batches.clear();
    t_wake_spare.swap(batches);
}

}  // namespace

void HttpExchange::wake_driver_from_loop() {
    const bool first = t_wake_batches.empty();
    WakeBatch* batch = nullptr;
    for (auto& b : t_wake_batches) {
        if (b.executor == executor_) {
            batch = &b;
            break;
        }
    }
    if (batch == nullptr) {
        batch = &t_wake_batches.emplace_back(WakeBatch{executor_, {}});
    }
    batch->exchanges.push_back(shared_from_this());
    if (first) {
        locals_->inbox->defer_to_end_of_iteration(send_wake_batches);
    }
}

void HttpExchange::close_send() {
    SmallVecDeque<HttpOutboundEvent, 2> dropped;
    std::optional<runtime::Sender<HttpOutboundEvent>> tx;
    std::optional<runtime::Receiver<HttpOutboundEvent>> rx;
    {
        std::lock_guard lock(lock_);
        send_closed_ = true;
        dropped = std::move(queue_);
        tx = std::move(channel_tx_);
        rx = std::move(channel_rx_);
    }
    if (rx) {
        rx->close();
    }
    // Events and channel ends are destroyed here, outside the lock.
}

HttpExchange::SendOutcome HttpExchange::push_event(
    HttpOutboundEvent& event, std::optional<runtime::Sender<HttpOutboundEvent>>& sender) {
    // A response start alone never gives the transport anything to do, so it does not
    // wake the driver: the body (or the application's end) that follows does. Waking a
    // network thread is the costliest step of a small request.
    const bool wakes = !std::holds_alternative<http::http_outbound::Start>(event);
    {
        std::lock_guard lock(lock_);
        if (send_closed_) {
            return SendOutcome::Closed;
        }
        if (!channel_tx_ && queue_.size() >= kOutboundQueueLimit) {
            auto [tx, rx] = runtime::make_channel<HttpOutboundEvent>(kOutboundChannelCapacity);
            channel_tx_.emplace(std::move(tx));
            channel_rx_.emplace(std::move(rx));
        }
        if (!channel_tx_) {
            queue_.push_back(std::move(event));
            // Notified after the lock is released (below).
        } else {
            sender.emplace(*channel_tx_);
        }
    }
    if (!sender) {
        if (wakes) {
            wake_driver_from_loop();
        }
        return SendOutcome::Ready;
    }
    switch (sender->try_send(event)) {
        case runtime::TrySendResult::Sent: wake_driver_from_loop(); return SendOutcome::Ready;
        case runtime::TrySendResult::Full: return SendOutcome::Full;
        case runtime::TrySendResult::Closed: return SendOutcome::Closed;
    }
    return SendOutcome::Closed;
}

bool HttpExchange::ended() {
    std::lock_guard lock(lock_);
    return ended_;
}

bool HttpExchange::expect_disconnect_waiter() {
    std::lock_guard lock(lock_);
    if (ended_) {
        return false;
    }
    disconnect_waited_ = true;
    return true;
}

void HttpExchange::mark_ended() {
    {
        std::lock_guard lock(lock_);
        if (ended_) {
            return;
        }
        ended_ = true;
        if (!disconnect_waited_) {
            return;  // nothing waits on the loop thread
        }
    }
    // Waiting receive() futures live on the loop thread; complete them there.
    locals_->post([self = shared_from_this()] {
        auto waiters = std::move(self->disconnect_waiters);
        for (auto& future : waiters) {
            if (!py::future_cancelled(future.get())) {
                py::PyRef event = build_http_disconnect_event();
                if (!event) {
                    py::future_set_exception(future.get(), py::fetch_exception());
                } else {
                    py::future_set_result(future.get(), std::move(event));
                }
            }
        }
    });
}

}  // namespace velmor::bridge
