#pragma once
// The meeting point of an accepted WebSocket session (on its network thread) and the
// application (whose receive()/send() run on the asyncio loop thread): a bounded queue of
// messages to the application, a bounded queue of the application's events, the end of
// the application task, and the two ways the session stops it (closing its send side,
// aborting it). Everything is plain data under one short mutex; waiting is done on
// notifiers, which consume nothing, so the session loop can race them against its socket
// and timers without ever losing an event.
//
// The session side never waits for room: it tries, and when the inbound queue is full it
// keeps the message and waits for the application to take one (a notifier wake-up), while
// it goes on writing, pinging and watching for shutdown. The final disconnect has a slot of
// its own beyond the bound, so telling the application never blocks either.
//
// No Python here: the bridge's callables sit on the application side of this object.

#include <asio/async_result.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/send_backlog.hpp"
#include "common/smallvec_deque.hpp"
#include "runtime/notifier.hpp"
#include "websocket/app_events.hpp"

namespace velmor::bridge {

using websocket::AppDisconnect;
using websocket::AppInbound;
using websocket::AppMessage;
using websocket::AppOutbound;
using websocket::OfferResult;
using websocket::OutboundPoll;
using websocket::SendOffer;

class WebSocketAppLink {
  public:
    WebSocketAppLink() = default;
    WebSocketAppLink(const WebSocketAppLink&) = delete;
    WebSocketAppLink& operator=(const WebSocketAppLink&) = delete;
    ~WebSocketAppLink() { send_backlog_->unwatch(); }

    // What the session has not written yet of the payloads the application sent (they are
    // charged to it when sent, wherever they wait afterwards): the application's sends
    // wait while it is over its marks, or its connection over its own. Closed once the
    // session takes no more events.
    const std::shared_ptr<SendBacklog>& send_backlog() const { return send_backlog_; }
    // Makes the session's backlog part of its connection's (an HTTP/2 stream's names its
    // `stream_id`, for the connection to park it). Before the session runs.
    void bind_send_backlog(std::shared_ptr<ConnectionBacklog> connection, std::uint32_t stream_id) {
        send_backlog_ = std::make_shared<SendBacklog>(std::move(connection), stream_id);
    }

    // ---- The session's side (network thread) ------------------------------------------
    // Queues a message without waiting: Full leaves it with the caller (wait for room with
    // async_wait_session and try again) when the queue holds kAppQueueCapacity messages or
    // would pass kAppInboundByteBudget; Closed means the application no longer receives
    // (its task ended or it closed its receiving side).
    OfferResult try_deliver(AppMessage& message);
    // Whether try_deliver would take a message now (of any size, the queue being empty, or
    // a small one): the session decodes no further message while it would not, so nothing
    // is inflated ahead of the budget. False arms the wake-up that a receive gives.
    bool has_room();
    // Whether the application waits in receive() with nothing to take (its listener is
    // armed): a session holds back no input from such an application for the bound on held
    // input. With `wake` and while it does not, its next such wait wakes the session (once).
    bool receiver_waiting(bool wake);
    // The disconnect, never waiting: it has a slot of its own behind the queued messages.
    // Only the first one counts; dropped when the application no longer receives.
    void deliver_disconnect(AppDisconnect disconnect);
    // Drops the messages queued for the application, and their charge of held input: the
    // session was cut for holding too much, and the disconnect is what the application
    // gets next.
    void drop_inbound();
    // The application's next event, without waiting. Empty while it may still send;
    // Closed once its send side is closed (by close_outbound) or it ended with nothing
    // left. Taking one makes room for a send waiting on the application's side.
    OutboundPoll try_take_outbound(std::optional<AppOutbound>& event);
    // The application's result once its task has ended (success, or its error); nothing
    // while it runs.
    std::optional<VoidResult> app_result() const;
    // Closes the application's send side: queued events are dropped and every later send
    // is refused ("ASGI send called after the stream closed" on the bridge's side).
    // Idempotent.
    void close_outbound();
    // Stops the application task without waiting for it (the bridge cancels it). The
    // task still reports its end through app_finished. Idempotent.
    void abort_app();
    // The session is gone: the application's receive yields what is queued, then the
    // disconnect (1005 when none was given); its sends are refused.
    void detach_session();

    // Signature void(std::error_code). Completes once anything the session waits for may
    // have changed: the application took a message, sent an event, closed its receiving
    // side or ended. One waiter (the session loop); a wake-up before the wait is kept.
    template <typename CompletionToken>
    auto async_wait_session(CompletionToken&& token) {
        return session_wake_.async_wait(std::forward<CompletionToken>(token));
    }

    // ---- The application's side (the bridge, loop thread) -----------------------------
    // The next inbound event without waiting; nothing while the queue is empty and the
    // session still runs. After the session detached and everything was taken, a
    // disconnect 1005 every time.
    std::optional<AppInbound> app_try_receive();
    // Queues an event past the bound: the events the application sent while the
    // handshake was decided, handed over in order when the session accepts.
    void seed_outbound(AppOutbound event);
    // Queues an event without waiting: Full (wait with async_wait_outbound_room and retry) or
    // Closed (the send side was closed or the session is gone).
    OfferResult app_try_send(AppOutbound& event) {
        SendOffer offer = app_offer(event);
        if (offer.wake) {
            wake_session();
        }
        return offer.result;
    }
    // As app_try_send, but the wake-up the session may need is left to the caller, which
    // can batch the wake-ups of many sessions into one hand-off per network thread.
    SendOffer app_offer(AppOutbound& event);
    // Wakes the session's wait (async_wait_session). Any thread.
    void wake_session() { session_wake_.notify(); }
    // Wakes a send waiting with async_wait_outbound_room to try again (the bridge held it
    // back while the accept was pending, and the session accepted).
    void wake_sender() { outbound_room_wake_.notify(); }
    // Sends wait for the send backlog: the next async_wait_outbound_room also completes once
    // they may go on, or it closed. False, arming nothing, when they may already.
    bool watch_send_backlog() {
        return send_backlog_->watch(
            [](void* room) { static_cast<runtime::Notifier*>(room)->notify(); },
            &outbound_room_wake_);
    }
    // The application no longer receives (its receive side is gone): the session's
    // deliveries are refused from now on.
    void app_close_receiver();
    // The application task ended with `result`. Only the first call counts.
    void app_finished(VoidResult result);
    // Called (on the session's thread) when the session aborts the application; set by
    // the bridge before the session starts.
    void set_abort_handler(std::function<void()> handler) { abort_handler_ = std::move(handler); }
    bool abort_requested() const;

    // The application side's own wake-up, instead of a wait: `listener` runs on the
    // session's side, outside the lock, after the first delivery (a message, the
    // disconnect, the session's end) that follows arm_inbound_listener(). It must only
    // hand the work over (post it to the loop thread). Set once, before the session runs.
    void set_inbound_listener(std::function<void()> listener) {
        inbound_listener_ = std::move(listener);
    }
    // False when app_try_receive has something now; otherwise the next delivery calls
    // the listener (once).
    bool arm_inbound_listener();

    // Signature void(std::error_code). Completes once app_try_receive may give something
    // new (a message, the disconnect, the session's end); not with a listener set. One
    // waiter: the bridge serialises its receives; a wake-up before the wait is kept.
    template <typename CompletionToken>
    auto async_wait_inbound(CompletionToken&& token) {
        return inbound_wake_.async_wait(std::forward<CompletionToken>(token));
    }
    // Signature void(std::error_code). After app_try_send found the queue Full: completes
    // once it may give another answer (room was made, or the send side closed). One
    // waiter: the bridge serialises its sends; a wake-up before the wait is kept.
    template <typename CompletionToken>
    auto async_wait_outbound_room(CompletionToken&& token) {
        return outbound_room_wake_.async_wait(std::forward<CompletionToken>(token));
    }

  private:
    // After a delivery, outside the lock: wakes whoever waits for inbound events.
    void wake_receiver(bool listener);

    mutable std::mutex mutex_;
    // One inline slot each: an idle session holds no more, and a queue that once grew keeps
    // its slots for the session's later bursts.
    SmallVecDeque<AppMessage, 1> inbound_;
    std::size_t inbound_bytes_ = 0;  // payload bytes in inbound_
    bool deliver_refused_ = false;   // try_deliver found the queue full: wake on a receive
    std::optional<AppDisconnect> disconnect_;
    SmallVecDeque<AppOutbound, 1> outbound_;
    std::optional<VoidResult> result_;
    std::atomic<bool> app_ended_{false};  // result_ is set
    bool receiver_closed_ = false;        // the application no longer receives
    bool outbound_closed_ = false;        // the session refuses the application's events
    bool session_gone_ = false;
    bool abort_requested_ = false;
    bool listener_armed_ = false;
    bool wake_on_receiver_wait_ = false;  // the session asked receiver_waiting to wake it
    std::function<void()> abort_handler_;
    std::function<void()> inbound_listener_;
    runtime::Notifier session_wake_;
    runtime::Notifier inbound_wake_;
    runtime::Notifier outbound_room_wake_;
    // Its wake-up is the room wake-up's: a send waiting for either tries again.
    std::shared_ptr<SendBacklog> send_backlog_ = std::make_shared<SendBacklog>();
};

// The session's owning handle: when it goes (the session ended, whatever the path), the
// application's send side closes and its receive learns the end, so nothing on the
// application's side waits for a session that is gone.
class SessionAppHandle {
  public:
    explicit SessionAppHandle(std::shared_ptr<WebSocketAppLink> link) : link_(std::move(link)) {}
    SessionAppHandle(SessionAppHandle&&) noexcept = default;
    SessionAppHandle& operator=(SessionAppHandle&&) = delete;
    ~SessionAppHandle() {
        if (link_) {
            link_->detach_session();
        }
    }
    WebSocketAppLink& operator*() const { return *link_; }
    WebSocketAppLink* operator->() const { return link_.get(); }

  private:
    std::shared_ptr<WebSocketAppLink> link_;
};

}  // namespace velmor::bridge
