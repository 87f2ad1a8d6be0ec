#include "bridge/running_websocket_app.hpp"

#include <string>
#include <system_error>

namespace velmor::bridge {

namespace {

struct Describe {
    static std::string n(std::size_t v) { return std::to_string(v); }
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

std::string describe_event(const WebSocketOutboundEvent& event) {
    return std::visit(Describe{}, event);
}

VelmorError unexpected_event(WebSocketEventContext context, const WebSocketOutboundEvent& event) {
    WebSocketError error = WebSocketError::of(WebSocketErrorKind::UnexpectedEvent);
    error.event_context = context;
    error.event_debug = describe_event(event);
    return VelmorError(std::move(error));
}

websocket::AppOutbound RunningWebSocketApp::as_accepted(WebSocketOutboundEvent event) {
    if (auto* send = std::get_if<ws_outbound::Send>(&event)) {
        return websocket::AppSend{send->kind, std::move(send->payload)};
    }
    if (auto* close = std::get_if<ws_outbound::Close>(&event)) {
        return websocket::AppClose{close->code, std::move(close->reason)};
    }
    return websocket::AppUnexpected{unexpected_event(WebSocketEventContext::AfterAccept, event)};
}

RunningWebSocketApp::RunningWebSocketApp(std::shared_ptr<const py::TaskLocals> locals,
                                         asio::any_io_executor executor, RequestAdmission admission)
    : AppRun(std::move(locals), std::move(executor), std::move(admission)),
      link_(std::make_shared<WebSocketAppLink>()) {}

RunningWebSocketApp::~RunningWebSocketApp() = default;

std::optional<WebSocketOutboundEvent> RunningWebSocketApp::take_handshake_event() {
    std::lock_guard lock(lock_);
    return send_buffer_.take_ready();
}

void RunningWebSocketApp::begin_accepted() {
    SmallVecDeque<WebSocketOutboundEvent, 2> queued;
    std::lock_guard lock(lock_);
    if (send_buffer_.mode != Mode::Handshake) {
        return;
    }
    send_buffer_.mode = Mode::Accepted;
    // Past the link's bound if need be (the handshake queue holds up to one bound of events
    // behind the accept), so that the order of what the application sent holds.
    while (auto event = send_buffer_.queue.pop_front()) {
        link_->seed_outbound(RunningWebSocketApp::as_accepted(std::move(*event)));
    }
    // A send that found the handshake queue full retries now; it waits for the link's room
    // from here on. Under the lock, so that its retry sees the accepted mode.
    link_->wake_sender();
}

void RunningWebSocketApp::close_handshake() {
    SmallVecDeque<WebSocketOutboundEvent, 2> dropped;
    {
        std::lock_guard lock(lock_);
        send_buffer_.mode = Mode::Closed;
        dropped = std::move(send_buffer_.queue);
    }
    link_->detach_session();
}

RunningWebSocketApp::SendOutcome RunningWebSocketApp::push_event(
    WebSocketOutboundEvent& event, std::optional<websocket::AppOutbound>& held) {
    {
        std::lock_guard lock(lock_);
        switch (send_buffer_.mode) {
            case Mode::Handshake:
                if (send_buffer_.accepting &&
                    send_buffer_.queue.size() >= websocket::kAppQueueCapacity) {
                    // Behind an accept the session has not taken up yet: the application
                    // waits as it would for the accepted session's room.
                    held = RunningWebSocketApp::as_accepted(std::move(event));
                    return SendOutcome::Full;
                }
                if (!send_buffer_.decided) {
                    send_buffer_.decided = true;
                    send_buffer_.accepting = std::holds_alternative<ws_outbound::Accept>(event);
                }
                send_buffer_.queue.push_back(std::move(event));
                break;
            case Mode::Closed:
                return SendOutcome::Closed;
            case Mode::Accepted: {
                held = RunningWebSocketApp::as_accepted(std::move(event));
                bool wake = false;
                SendOutcome outcome = offer_to_link(*held, wake);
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

RunningWebSocketApp::SendOutcome RunningWebSocketApp::push_accepted(websocket::AppOutbound& event) {
    bool wake = false;
    SendOutcome outcome = SendOutcome::Full;
    {
        std::lock_guard lock(lock_);
        switch (send_buffer_.mode) {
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

void RunningWebSocketApp::cancel_after(std::chrono::nanoseconds grace) {
    if (app_state() != AppState::Pending) {
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor(), grace);
    cancel_timer_ = timer;
    // The application's task holds the run while it runs; the timer only looks.
    timer->async_wait([timer, weak = weak_from_this()](std::error_code ec) {
        std::shared_ptr<AppRun> run = weak.lock();
        if (ec || !run || run->app_state() != AppState::Pending) {
            return;
        }
        run->cancel_app();
    });
}

void RunningWebSocketApp::wake_driver() {
    AppRun::wake_driver();
    link_->wake_session();
    // The application's end is among what wakes this side: a cancellation still waiting
    // for it has nothing left to do, and its timer goes now rather than after the grace.
    if (!cancel_timer_.expired() && app_state() != AppState::Pending) {
        if (std::shared_ptr<asio::steady_timer> timer = cancel_timer_.lock()) {
            timer->cancel();
        }
        cancel_timer_.reset();
    }
}

RunningWebSocketApp::SendOutcome RunningWebSocketApp::offer_to_link(websocket::AppOutbound& event,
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

void RunningWebSocketApp::on_app_result(const VoidResult& result) {
    link_->app_finished(result);
}

}  // namespace velmor::bridge
