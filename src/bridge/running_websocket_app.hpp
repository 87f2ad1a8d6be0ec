#pragma once
// The running application of one WebSocket session: the state the session shares between the
// application's receive()/send() callables (loop thread) and the session (the connection's network
// thread).
//
// While the handshake is decided, send() only queues: the session takes the application's
// decision (accept, close, a denial response) and a denial's body events from that queue.
// Behind a denial the queue has no bound in events (an application that streams a denial
// body is paced by its own awaits, and by the send backlog that its body's larger payloads
// are charged to, as after an accept); behind an accept it holds at most the link's bound,
// and a send beyond it waits as a send to a full link does, until the session accepts (or
// ends) and the link has room. Once the session accepts, begin_accepted() hands every
// event still queued, in order, to the accepted session's link
// (bridge/websocket_link.hpp) and later sends go straight there, under its bound;
// doing both under the exchange's lock keeps the application's order across the switch.
//
// The application's life (state, result, admission, cancellation) is the AppRun core; its
// end also reaches the link, which the accepted session waits on. No Python here.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/app_run.hpp"
#include "bridge/websocket_link.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/smallvec_deque.hpp"
#include "http/payload.hpp"

namespace velmor::bridge {

namespace ws_outbound {

// "websocket.accept".
struct Accept {
    std::optional<std::string> subprotocol;
    ResponseHeaders headers;
};
// "websocket.send" with "text" (valid UTF-8, from a str) or "bytes".
struct Send {
    WebSocketFrameKind kind = WebSocketFrameKind::Text;
    PayloadBytes payload;
};
// "websocket.close"; a missing or None code is 1000.
struct Close {
    std::uint16_t code = 1000;
    Bytes reason;
};
// "websocket.http.response.start".
struct ResponseStart {
    std::uint16_t status = 0;
    ResponseHeaders headers;
};
// "websocket.http.response.body".
struct ResponseBody {
    PayloadBytes body;
    bool more_body = false;
};

}  // namespace ws_outbound

using WebSocketOutboundEvent =
    std::variant<ws_outbound::Accept, ws_outbound::Send, ws_outbound::Close,
                 ws_outbound::ResponseStart, ws_outbound::ResponseBody>;

// One line naming the event and the sizes of what it carries (never the payload itself),
// for "unexpected websocket event ...".
std::string describe_event(const WebSocketOutboundEvent& event);

// The error for an event that does not fit the session's phase.
VelmorError unexpected_event(WebSocketEventContext context, const WebSocketOutboundEvent& event);

// Where the application's sends go: queued here while the handshake is decided, to the
// accepted session's link after the accept, refused once the session is over.
enum class WebSocketSendMode : std::uint8_t { Handshake, Accepted, Closed };

// The application's sends while the handshake is decided (the decision, a denial's body
// events, and what follows an accept until the session takes it up). Two inline slots: the
// decision and one more event are all most applications send before the session looks.
struct WebSocketSendBuffer {
    WebSocketSendMode mode = WebSocketSendMode::Handshake;
    SmallVecDeque<WebSocketOutboundEvent, 2> queue;
    bool decided = false;    // the application's first event was queued
    bool accepting = false;  // ... and it was an accept: the queue is bounded

    // The oldest event queued while the handshake is decided, or nothing.
    std::optional<WebSocketOutboundEvent> take_ready() {
        if (mode != WebSocketSendMode::Handshake) {
            return std::nullopt;
        }
        return queue.pop_front();
    }
};

class RunningWebSocketApp : public AppRun {
  public:
    RunningWebSocketApp(std::shared_ptr<const py::TaskLocals> locals,
                        asio::any_io_executor executor, RequestAdmission admission);
    ~RunningWebSocketApp() override;

    // The accepted session's side of the application.
    WebSocketAppLink& link() { return *link_; }
    const std::shared_ptr<WebSocketAppLink>& shared_link() const { return link_; }

    // ---- session side (network thread) ----

    // The oldest event sent while the handshake is decided, or nothing. Wake-ups come
    // through AppRun::wake().
    std::optional<WebSocketOutboundEvent> take_handshake_event();
    // The session accepted: queued events go to the link in order (an event that has no
    // place after the accept goes as the error it causes), and later sends follow them.
    void begin_accepted();
    // The session answers without accepting and is over: later sends are refused
    // ("ASGI send called after the stream closed"), receive() reports a disconnect 1005.
    void close_handshake();

    // ---- loop side ----

    enum class SendOutcome : std::uint8_t { Ready, Full, Closed };
    // send(): Ready when the event is in (queued or on the link); Full when the link has no
    // room now, or the queue behind a pending accept is full (the event, as the accepted
    // session takes it, is left in `held`; the caller waits with the link's
    // async_wait_outbound_room and retries with push_accepted); Closed when the session no
    // longer takes events.
    SendOutcome push_event(WebSocketOutboundEvent& event,
                           std::optional<websocket::AppOutbound>& held);
    // An event as the accepted session takes it: an event that has no place after the
    // accept becomes the error it causes.
    static websocket::AppOutbound as_accepted(WebSocketOutboundEvent event);
    // Offers an event to the accepted session's link; Full (also while the accept is still
    // pending) leaves it with the caller.
    SendOutcome push_accepted(websocket::AppOutbound& event);

    // Network thread, once the session has let go of the application, whatever ended it
    // (the session settled it, broke off, or could not write its answer; its task was
    // cut): an application still running gets `grace` more to end, and its task is then
    // cancelled. Nobody waits for it any more, and one that ignores what its callables tell
    // it (a send() that raises, caught and tried again) would otherwise run for nobody, and
    // hold its admission, for the life of the process.
    void cancel_after(std::chrono::nanoseconds grace);

    // Network thread: also wakes the accepted session, whose sends are woken in the
    // loop's batches.
    void wake_driver() override;

  protected:
    void on_app_result(const VoidResult& result) override;

  private:
    using Mode = WebSocketSendMode;

    // With lock_ held, in the accepted mode. `wake`: the session needs a wake-up, which
    // the caller requests once the lock is released.
    SendOutcome offer_to_link(websocket::AppOutbound& event, bool& wake);

    std::shared_ptr<WebSocketAppLink> link_;
    // cancel_after's timer while it waits; dropped once the application ends first
    // (network thread only).
    std::weak_ptr<asio::steady_timer> cancel_timer_;
    std::mutex lock_;
    WebSocketSendBuffer send_buffer_;  // under lock_
};

}  // namespace velmor::bridge
