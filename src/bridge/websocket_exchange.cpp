/*
 * Carries what an application sends from the handshake into the accepted WebSocket session. While
 * mode_ is Handshake, events collect in queue_ and take_handshake_event() hands them out;
 * begin_accepted() moves the rest to the link, and later sends are offered to the link directly.
 * close_handshake() ends the exchange instead, and sends are then refused. lock_ guards the mode
 * and the queue, and the link's own mutex is taken inside it, so nothing may take lock_ while
 * holding the link's.
 */
#include "bridge/websocket_exchange.hpp"

#include <string>

namespace velmor::bridge {

namespace {

struct Describe {
    static std::string n(std::size_t v) { return std::to_string(v); }
    // Without a subprotocol and with two headers this gives: Accept { subprotocol: None, headers:
    // 2 }.
    std::string operator()(const ws_outbound::Accept& a) const {
        return "Accept { subprotocol: " +
               (a.subprotocol ? "\"" + *a.subprotocol + "\"" : std::string("None")) +
               ", headers: " + n(a.headers.size()) + " }";
    }
    std::string operator()(const ws_outbound::Send& s) const {
        return std::string(s.kind == WebSocketFrameKind::Text ? "SendText" : "SendBytes") +
               " { length: " + n(s.payload.size()) + " }";
    }
    std::string operator()(const ws_outbound::Close& c) const {
        return "Close { code: " + n(c.code) + ", reason length: " + n(c.reason.size()) + " }";
    }
    std::string operator()(const ws_outbound::ResponseStart& s) const {
        return "HttpResponseStart { status: " + n(s.status) + ", headers: " + n(s.headers.size()) +
               " }";
    }
    std::string operator()(const ws_outbound::ResponseBody& b) const {
        return "HttpResponseBody { length: " + n(b.body.size()) +
               ", more_body: " + (b.more_body ? "true" : "false") + " }";
    }
};

}  // namespace

// Payloads, bodies, header contents and close reasons show up as sizes only, so the text stays
// short however large the event is. A requested subprotocol is printed in full.
std::string describe_event(const WebSocketOutboundEvent& event) {
    return std::visit(Describe{}, event);
}

VelmorError unexpected_event(WebSocketEventContext context, const WebSocketOutboundEvent& event) {
    WebSocketError error = WebSocketError::of(WebSocketErrorKind::UnexpectedEvent);
    error.event_context = context;
    error.event_debug = describe_event(event);
    return VelmorError(std::move(error));
}

// An event that has no place after the accept becomes an AppUnexpected instead of failing here, so
// the session meets the error in its turn, behind the events sent before it.
websocket::AppOutbound WebSocketExchange::as_accepted(WebSocketOutboundEvent event) {
    if (auto* send = std::get_if<ws_outbound::Send>(&event)) {
        return websocket::AppSend{send->kind, std::move(send->payload)};
    }
    if (auto* close = std::get_if<ws_outbound::Close>(&event)) {
        return websocket::AppClose{close->code, std::move(close->reason)};
    }
    return websocket::AppUnexpected{unexpected_event(WebSocketEventContext::AfterAccept, event)};
}

// The link exists from the start rather than from the accept: a send held back during the
// handshake is woken through it.
WebSocketExchange::WebSocketExchange(std::shared_ptr<const py::TaskLocals> locals,
                                     asio::any_io_executor executor, RequestAdmission admission)
    : AppRun(std::move(locals), std::move(executor), std::move(admission)),
      link_(std::make_shared<WebSocketAppLink>()) {}

WebSocketExchange::~WebSocketExchange() = default;

// Nothing comes back both when the queue is empty and when the handshake is over, so the caller
// can't tell these apart from the result.
std::optional<WebSocketOutboundEvent> WebSocketExchange::take_handshake_event() {
    std::lock_guard lock(lock_);
    if (mode_ != Mode::Handshake) {
        return std::nullopt;
    }
    return queue_.pop_front();
}

void WebSocketExchange::begin_accepted() {
    SmallVecDeque<WebSocketOutboundEvent, 2> queued;
    std::lock_guard lock(lock_);
    if (mode_ != Mode::Handshake) {
        return;
    }
    // The mode changes and the queue empties under one hold of lock_. Otherwise a concurrent send
    // could reach the link ahead of events queued before it.
    mode_ = Mode::Accepted;
    // Past the link's bound if need be (the handshake queue holds up to one bound of events
    // behind the accept), so that the order of what the application sent holds.
    while (auto event = queue_.pop_front()) {
        link_->seed_outbound(WebSocketExchange::as_accepted(std::move(*event)));
    }
    // A send that found the handshake queue full retries now; it waits for the link's room
    // from here on. Under the lock, so that its retry sees the accepted mode.
    link_->wake_sender();
}

void WebSocketExchange::close_handshake() {
    SmallVecDeque<WebSocketOutboundEvent, 2> dropped;
    {
        std::lock_guard lock(lock_);
        mode_ = Mode::Closed;
        // The events are moved out so that their destructors run after lock_ is released.
        dropped = std::move(queue_);
    }
    // Comes after the mode change: a sender woken by this retries and must find Closed, not
    // Handshake.
    link_->detach_session();
}

// On Full the event has been moved into `held`, converted, and the caller retries with
// push_accepted(), not with the original event.
WebSocketExchange::SendOutcome WebSocketExchange::push_event(
    WebSocketOutboundEvent& event, std::optional<websocket::AppOutbound>& held) {
    {
        std::lock_guard lock(lock_);
        switch (mode_) {
            case Mode::Handshake:
                if (accepting_ && queue_.size() >= websocket::kAppQueueCapacity) {
                    // Behind an accept the session has not taken up yet: the application
                    // waits as it would for the accepted session's room.
                    held = WebSocketExchange::as_accepted(std::move(event));
                    return SendOutcome::Full;
                }
                // Only the first event decides whether this is an accept; later ones leave
                // accepting_ as it is. The bound above applies only after an Accept came first.
                if (!decided_) {
                    decided_ = true;
                    accepting_ = std::holds_alternative<ws_outbound::Accept>(event);
                }
                queue_.push_back(std::move(event));
                break;
            case Mode::Closed:
                return SendOutcome::Closed;
            case Mode::Accepted: {
                held = WebSocketExchange::as_accepted(std::move(event));
                bool wake = false;
                SendOutcome outcome = offer_to_link(*held, wake);
                // Without a wake-up to give, the outcome can be any of the three and goes back as
                // it is. A wake-up comes only with a taken event, so leaving the switch for the
                // Ready below is right.
                if (!wake) {
                    return outcome;
                }
                break;
            }
        }
    }
    wake_driver_from_loop();
    return SendOutcome::Ready;
}

// The retry for an event that push_event() left in `held`. The event is moved from only when the
// link takes it, so after Full the same one can be offered again.
WebSocketExchange::SendOutcome WebSocketExchange::push_accepted(websocket::AppOutbound& event) {
    bool wake = false;
    SendOutcome outcome = SendOutcome::Full;
    {
        std::lock_guard lock(lock_);
        switch (mode_) {
            case Mode::Handshake:
                // Still waiting for the session to accept: begin_accepted() wakes the sender.
                return SendOutcome::Full;
            case Mode::Closed:
                return SendOutcome::Closed;
            case Mode::Accepted:
                break;
        }
        outcome = offer_to_link(event, wake);
    }
    if (wake) {
        wake_driver_from_loop();
    }
    return outcome;
}

// Wakes the link's session wait as well as the base's own, whatever the mode, so the driver is
// reached in either wait.
void WebSocketExchange::wake_driver() {
    AppRun::wake_driver();
    link_->wake_session();
}

// Both callers hold lock_ here, so the wake-up is reported through `wake` and given once they have
// released it.
WebSocketExchange::SendOutcome WebSocketExchange::offer_to_link(websocket::AppOutbound& event,
                                                                bool& wake) {
    websocket::SendOffer offer = link_->app_offer(event);
    wake = offer.wake;
    switch (offer.result) {
        case websocket::OfferResult::Taken:
            return SendOutcome::Ready;
        case websocket::OfferResult::Closed:
            return SendOutcome::Closed;
        case websocket::OfferResult::Full:
            break;
    }
    return SendOutcome::Full;
}

// The link keeps the first result and ignores later ones. Events queued before the end can still
// be taken by the session.
void WebSocketExchange::on_app_result(const VoidResult& result) {
    link_->app_finished(result);
}

}  // namespace velmor::bridge
