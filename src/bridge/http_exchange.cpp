#include "bridge/http_exchange.hpp"

#include "bridge/app_run_loop.hpp"
#include "bridge/http_events.hpp"

namespace velmor::bridge {

namespace {

// The last message of a response (a trailer-less body end counts: what follows is at most
// the trailers the application promised).
bool ends_response(const HttpOutboundEvent& event) {
    if (const auto* body = std::get_if<http::http_outbound::Body>(&event)) {
        return !body->more_body;
    }
    if (const auto* trailers = std::get_if<http::http_outbound::Trailers>(&event)) {
        return !trailers->more_trailers;
    }
    return std::holds_alternative<http::http_outbound::Pathsend>(event);
}

// The steady clock in milliseconds, modulo 2^32 (see drop_until_ms_).
std::uint32_t steady_ms() {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

constexpr auto kHeadBodyDropWindowMs = static_cast<std::uint32_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(kHeadBodyDropWindow).count());
constexpr auto kHeadBodyDropAfterDepartureMs = static_cast<std::uint32_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(kHeadBodyDropAfterDeparture).count());

static_assert(http::kBodyReadAhead % 1024 == 0 && http::kStreamBodyReadAhead % 1024 == 0 &&
                  http::kStreamBodyReadAhead / 1024 <= UINT16_MAX,
              "a body's read-ahead is kept in KiB beside the exchange's flags");

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<const py::TaskLocals> locals,
                           asio::any_io_executor executor, http::RequestBodySource body,
                           RequestAdmission admission, std::shared_ptr<ConnectionBacklog> sends,
                           std::uint32_t stream_id)
    : AppRun(std::move(locals), std::move(executor), std::move(admission)),
      body_kind_(body.kind),
      sends_(std::move(sends)),
      stream_id_(stream_id) {
    loop_side().disconnect_event = build_http_disconnect_event;
    track_abandonment();
    switch (body.kind) {
        case http::RequestBodySource::Kind::Empty:
            break;
        case http::RequestBodySource::Kind::Full:
            full_body_ = std::move(body.full);
            break;
        case http::RequestBodySource::Kind::Streaming:
            stream_lock = std::make_shared<runtime::AsyncMutex>();
            stream.rx = std::move(body.stream);
            body_read_ahead_kib_ = static_cast<std::uint16_t>(body.read_ahead / 1024);
            break;
    }
}

std::optional<Bytes> HttpExchange::take_full_body() {
    std::optional<Bytes> body;
    std::lock_guard lock(lock_);
    body.swap(full_body_);
    return body;
}

std::optional<HttpOutboundEvent> HttpExchange::take_ready(bool streaming, bool open) {
    runtime::Receiver<HttpOutboundEvent>* rx = nullptr;
    if (queued_.load(std::memory_order_acquire) == 0) {
        if (!streaming && !open) {
            return std::nullopt;
        }
        rx = receiver_.load(std::memory_order_acquire);
        if (rx == nullptr && !streaming) {
            return std::nullopt;
        }
    }
    if (rx == nullptr) {
        std::lock_guard lock(lock_);
        if (auto event = queue_.pop_front()) {
            queued_.store(queue_.size(), std::memory_order_relaxed);
            return event;
        }
        if (!streaming && !open) {
            return std::nullopt;
        }
        if (streaming && !channel_rx_ && !channel_tx_ && !send_closed_) {
            make_channel_locked();
        }
        rx = receiver_.load(std::memory_order_relaxed);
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

void HttpExchange::make_channel_locked() {
    auto [tx, rx] = runtime::make_channel<HttpOutboundEvent>(kOutboundChannelCapacity);
    channel_tx_.emplace(std::move(tx));
    channel_rx_.emplace(std::move(rx));
    receiver_.store(&*channel_rx_, std::memory_order_release);
}

void HttpExchange::drop_channel_events() {
    auto* rx = receiver_.load(std::memory_order_acquire);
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
        // The rest of an item that did not fit in its event waits beside the channel and
        // goes with the queued items, unless a receive() holds the body now (it hands over
        // or keeps that rest itself, for the next receive() to find the channel closed).
        if (auto guard = stream_lock->try_lock()) {
            stream.pushed_back.reset();
        }
    }
}

namespace {
// Answered HEADs whose bodies are being dropped, in the whole process (see
// kHeadBodyDropLimit).
std::atomic<std::size_t> g_head_body_drops{0};
}  // namespace

HttpExchange::~HttpExchange() {
    uncount_drop_locked();  // nothing else holds the exchange any more
}

void HttpExchange::drop_sends_after_answer() {
    if (g_head_body_drops.fetch_add(1, std::memory_order_relaxed) >= kHeadBodyDropLimit) {
        g_head_body_drops.fetch_sub(1, std::memory_order_relaxed);
        return;  // the application learns at its next send that the request is over
    }
    const std::uint32_t until = steady_ms() + kHeadBodyDropWindowMs;
    std::lock_guard lock(lock_);
    drop_until_ms_ = until == 0 ? 1 : until;  // 0 says "no window"
    drop_counted_ = true;
}

void HttpExchange::uncount_drop_locked() {
    if (std::exchange(drop_counted_, false)) {
        g_head_body_drops.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool HttpExchange::drops_locked(const HttpOutboundEvent* event) {
    if (drop_until_ms_ == 0) {
        return false;
    }
    const std::uint32_t now = steady_ms();
    if (sends_ && sends_->closed()) {
        // The client left with its connection: the window ends soon after (never later
        // than it would have), counted from the first send that learns of it.
        const std::uint32_t soon = now + kHeadBodyDropAfterDepartureMs;
        if (static_cast<std::int32_t>(soon - drop_until_ms_) < 0) {
            drop_until_ms_ = soon == 0 ? 1 : soon;
        }
    }
    if (static_cast<std::int32_t>(drop_until_ms_ - now) <= 0) {
        // Past the window: from now on every send is refused, as one whose client left is.
        drop_until_ms_ = 0;
        uncount_drop_locked();
        return false;
    }
    return event == nullptr || !std::holds_alternative<http::http_outbound::Start>(*event);
}

bool HttpExchange::drops_sends() {
    std::lock_guard lock(lock_);
    return drops_locked(nullptr);
}

void HttpExchange::close_send() {
    SmallVecDeque<HttpOutboundEvent, 2> dropped;
    std::optional<runtime::Sender<HttpOutboundEvent>> tx;
    std::optional<runtime::Receiver<HttpOutboundEvent>> rx;
    SendBacklog* backlog = nullptr;
    {
        std::lock_guard lock(lock_);
        send_closed_ = true;
        backlog = send_state_ ? &send_state_->backlog : nullptr;
        // The driver calls this itself (or its thread does, between its looks), so no look
        // of its own holds the receiving end now.
        receiver_.store(nullptr, std::memory_order_relaxed);
        queued_.store(0, std::memory_order_relaxed);
        dropped = std::move(queue_);
        tx = std::move(channel_tx_);
        rx = std::move(channel_rx_);
    }
    if (rx) {
        rx->close();
    }
    if (backlog) {
        backlog->close();
    }
    // Events and channel ends are destroyed here, outside the lock.
}

HttpSendState& HttpExchange::send_state() {
    if (!send_state_) {
        auto state = std::make_unique<HttpSendState>(sends_, stream_id_);
        std::lock_guard lock(lock_);
        if (send_closed_) {
            state->backlog.close();
        }
        send_state_ = std::move(state);
    }
    return *send_state_;
}

HttpExchange::SendOutcome HttpExchange::push_event(
    HttpOutboundEvent& event, std::optional<runtime::Sender<HttpOutboundEvent>>& sender) {
    // A response start alone never gives the transport anything to do, so it does not
    // wake the driver: the body (or the application's end) that follows does. Waking a
    // network thread is the costliest step of a small request. (A HEAD answer may go out
    // on its start alone.)
    const bool wakes = start_wakes_ || !std::holds_alternative<http::http_outbound::Start>(event);
    {
        std::lock_guard lock(lock_);
        if (send_closed_) {
            if (!drops_locked(&event)) {
                return SendOutcome::Closed;
            }
            if (ends_response(event)) {
                // The application has ended the body of its answered HEAD: what it does now
                // is its own work, as after any complete response; it streams no more, so
                // it leaves room for another answered HEAD's body to be dropped.
                note_late_response_end();
                uncount_drop_locked();
            }
            return SendOutcome::Dropped;
        }
        if (ends_response(event)) {
            note_response_sent();
            response_pushed_ = true;
        }
        if (!channel_tx_ && queue_.size() >= kOutboundQueueLimit) {
            make_channel_locked();
        }
        if (!channel_tx_) {
            queue_.push_back(std::move(event));
            queued_.store(queue_.size(), std::memory_order_release);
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
        case runtime::TrySendResult::Sent:
            wake_driver_from_loop();
            return SendOutcome::Ready;
        case runtime::TrySendResult::Full:
            return SendOutcome::Full;
        case runtime::TrySendResult::Closed:
            return SendOutcome::Closed;
    }
    return SendOutcome::Closed;
}

}  // namespace velmor::bridge
