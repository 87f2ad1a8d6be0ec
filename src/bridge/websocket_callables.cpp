#include "bridge/websocket_callables.hpp"

#include <asio/bind_executor.hpp>
#include <deque>

#include "bridge/app_run_loop.hpp"
#include "bridge/free_list.hpp"
#include "bridge/native_callable.hpp"
#include "bridge/ready_awaitable.hpp"
#include "bridge/websocket_events.hpp"
#include "py/asyncio_bridge.hpp"
#include "websocket/app_events.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

// What the two callables of one session share. Loop thread only, except that the waits
// on the link carry a reference to it over to the network thread and back.
struct CallState {
    std::shared_ptr<RunningWebSocketApp> exchange;
    bool connect_delivered = false;
    bool disconnect_delivered = false;
    // receive() futures waiting for an event, in call order.
    std::deque<PyRef> receivers;
    bool inbound_wait_armed = false;
    // send() calls waiting for room on the link, in call order.
    struct PendingSend {
        websocket::AppOutbound event;
        PyRef future;
    };
    std::deque<PendingSend> sends;
    // send() calls whose events are in, waiting for the send backlog to fall within its
    // bound (common/send_backlog.hpp), in call order.
    std::deque<PyRef> backlog_waits;
    bool room_wait_armed = false;
    // The application sent websocket.close (the session took it, or it waits for room):
    // a websocket.send after it is the application's mistake, refused at once.
    bool close_sent = false;
};

// A reference to the call state for a completion on the network thread: it goes back to
// the loop thread whatever happens, since the state holds Python objects.
class LoopBound {
  public:
    explicit LoopBound(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
    LoopBound(LoopBound&&) noexcept = default;
    LoopBound& operator=(LoopBound&&) = delete;
    ~LoopBound() {
        if (state_) {
            auto locals = state_->exchange->locals();
            locals->post([state = std::move(state_)] {});
        }
    }
    std::shared_ptr<CallState> release() { return std::move(state_); }

  private:
    std::shared_ptr<CallState> state_;
};

FreeList g_receive_free(256);
FreeList g_send_free(256);
using ReceiveType = NativeCallableType<std::shared_ptr<CallState>, &g_receive_free>;
using SendType = NativeCallableType<std::shared_ptr<CallState>, &g_send_free>;

// ---- receive() -------------------------------------------------------------------------

// The dict for the next event of the link, or nothing while there is none. After the
// first disconnect every receive() gets the code 1005.
std::optional<PyRef> take_inbound(CallState& state) {
    if (state.disconnect_delivered) {
        return build_websocket_disconnect_event(websocket::session_close_code::kNoStatus, {});
    }
    auto event = state.exchange->link().app_try_receive();
    if (!event) {
        return std::nullopt;
    }
    if (auto* message = std::get_if<websocket::AppMessage>(&*event)) {
        return build_websocket_receive_event(message->kind, message->payload);
    }
    auto& end = std::get<websocket::AppDisconnect>(*event);
    state.disconnect_delivered = true;
    return build_websocket_disconnect_event(end.code, end.reason);
}

void serve_receivers(const std::shared_ptr<CallState>& state);

// The link's wake-up of the receivers, on the session's thread: they are served on the
// loop thread. The state is held weakly (the link outlives the callables), and a strong
// reference taken here goes to the loop thread, since the state holds Python objects.
void wake_receivers(const std::weak_ptr<CallState>& weak) {
    auto state = weak.lock();
    if (!state) {
        return;
    }
    const py::TaskLocals* locals = state->exchange->locals().get();
    locals->post([state = std::move(state)] {
        state->inbound_wait_armed = false;
        serve_receivers(state);
    });
}

// Asks the link for a wake-up at its next delivery; false when an event is there already.
bool arm_inbound_wait(CallState& state) {
    if (state.inbound_wait_armed) {
        return true;
    }
    if (!state.exchange->link().arm_inbound_listener()) {
        return false;
    }
    state.inbound_wait_armed = true;
    return true;
}

void serve_receivers(const std::shared_ptr<CallState>& state) {
    while (!state->receivers.empty()) {
        PyObject* future = state->receivers.front().get();
        if (py::future_cancelled(future)) {
            state->receivers.pop_front();
            continue;
        }
        auto event = take_inbound(*state);
        if (!event) {
            if (arm_inbound_wait(*state)) {
                return;
            }
            continue;  // one arrived meanwhile
        }
        if (*event) {
            py::future_set_result(future, std::move(*event));
        } else {
            py::future_set_exception(future, py::fetch_exception());
        }
        state->receivers.pop_front();
    }
}

PyObject* receive_call(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "receive() takes no arguments");
        return nullptr;
    }
    py::drain_deferred_releases();
    const auto& state = ReceiveType::payload_of(self);
    // The first receive() is the connect, whatever the session has received meanwhile.
    if (!state->connect_delivered) {
        state->connect_delivered = true;
        PyRef event = build_websocket_connect_event();
        return event ? ready_awaitable(std::move(event)).release_ref() : nullptr;
    }
    if (state->receivers.empty()) {
        if (auto event = take_inbound(*state)) {
            return *event ? ready_awaitable(std::move(*event)).release_ref() : nullptr;
        }
    }
    PyRef future = py::create_future(state->exchange->locals()->loop.get());
    if (!future) {
        return nullptr;
    }
    state->receivers.push_back(future.clone());
    if (!arm_inbound_wait(*state)) {
        serve_receivers(state);  // one arrived meanwhile
    }
    return future.release_ref();
}

// ---- send(message) ---------------------------------------------------------------------

void serve_sends(const std::shared_ptr<CallState>& state);
void serve_pushes(const std::shared_ptr<CallState>& state);

// A payload the application sends is charged to the session's send backlog until it is
// written, whatever its size: the smallest pieces cost memory too.
void charge_payload(CallState& state, WebSocketOutboundEvent& event) {
    PayloadBytes* payload = nullptr;
    if (auto* send = std::get_if<ws_outbound::Send>(&event)) {
        payload = &send->payload;
    } else if (auto* body = std::get_if<ws_outbound::ResponseBody>(&event)) {
        payload = &body->body;
    }
    if (payload != nullptr) {
        *payload = charge_to_backlog(std::move(*payload), state.exchange->link().send_backlog());
    }
}

void arm_room_wait(const std::shared_ptr<CallState>& state) {
    if (state->room_wait_armed) {
        return;
    }
    state->room_wait_armed = true;
    RunningWebSocketApp& ex = *state->exchange;
    ex.link().async_wait_outbound_room(
        asio::bind_executor(ex.executor(), [bound = LoopBound(state)](std::error_code) mutable {
            auto state = bound.release();
            auto locals = state->exchange->locals();
            locals->post([state = std::move(state)] {
                state->room_wait_armed = false;
                serve_sends(state);
            });
        }));
}

// Completes the sends that wait for the send backlog once they may go on (or it closed:
// their events were dropped with the session), else waits for it again.
void serve_backlog_waits(const std::shared_ptr<CallState>& state) {
    RunningWebSocketApp& ex = *state->exchange;
    SendBacklog& backlog = *ex.link().send_backlog();
    while (!state->backlog_waits.empty()) {
        if (backlog.must_wait()) {
            if (ex.link().watch_send_backlog()) {
                arm_room_wait(state);
                return;
            }
            continue;  // it may by now
        }
        auto waiting = std::move(state->backlog_waits);
        state->backlog_waits.clear();
        const bool closed = backlog.closed();
        for (PyRef& future : waiting) {
            if (py::future_cancelled(future.get())) {
                continue;
            }
            if (closed) {
                // The run's own error, as on the other paths: escaping the application, it
                // tells of a departure (the client left, the server stopped), not a fault.
                py::future_set_exception(future.get(), send_after_close_error(ex));
            } else {
                py::future_set_result(future.get(), PyRef::borrow(Py_None));
            }
        }
        backlog.went_on();
    }
}

// The send's event is in: it completes now, or once the send backlog lets it go on.
void sent(const std::shared_ptr<CallState>& state, PyRef future) {
    if (state->backlog_waits.empty() && !state->exchange->link().send_backlog()->must_wait()) {
        py::future_set_result(future.get(), PyRef::borrow(Py_None));
        return;
    }
    state->backlog_waits.push_back(std::move(future));
}

void serve_sends(const std::shared_ptr<CallState>& state) {
    serve_pushes(state);
    serve_backlog_waits(state);
}

void serve_pushes(const std::shared_ptr<CallState>& state) {
    while (!state->sends.empty()) {
        auto& pending = state->sends.front();
        switch (state->exchange->push_accepted(pending.event)) {
            case RunningWebSocketApp::SendOutcome::Ready:
                sent(state, std::move(pending.future));
                state->sends.pop_front();
                continue;
            case RunningWebSocketApp::SendOutcome::Closed: {
                auto waiting = std::move(state->sends);
                state->sends.clear();
                for (auto& send : waiting) {
                    // The run's own error: escaping the application, it tells of a
                    // departure, not of a fault.
                    py::future_set_exception(send.future.get(),
                                             send_after_close_error(*state->exchange));
                }
                return;
            }
            case RunningWebSocketApp::SendOutcome::Full:
                arm_room_wait(state);
                return;
        }
    }
}

// The send's event is in, but the session (or its connection) holds more than its marks
// for a client that has not read it yet (this payload may be all of it): it completes once
// the sender may go on.
PyObject* wait_for_backlog(const std::shared_ptr<CallState>& state) {
    PyRef future = py::create_future(state->exchange->locals()->loop.get());
    if (!future) {
        return nullptr;
    }
    state->backlog_waits.push_back(future.clone());
    serve_backlog_waits(state);
    return future.release_ref();
}

// Parks a send until the link has room; it completes the future then.
PyObject* wait_for_room(const std::shared_ptr<CallState>& state, websocket::AppOutbound event) {
    PyRef future = py::create_future(state->exchange->locals()->loop.get());
    if (!future) {
        return nullptr;
    }
    state->sends.push_back(CallState::PendingSend{std::move(event), future.clone()});
    arm_room_wait(state);
    return future.release_ref();
}

PyObject* send_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* message = send_message_argument(args, nargsf, kwnames);
    if (message == nullptr) {
        return nullptr;
    }
    py::drain_deferred_releases();
    const auto& state = SendType::payload_of(self);
    auto event = read_websocket_message(message);
    if (!event) {
        return nullptr;
    }
    const bool is_close = std::holds_alternative<ws_outbound::Close>(*event);
    if (state->close_sent && std::holds_alternative<ws_outbound::Send>(*event)) {
        // Whatever the session has made of the close by now: the application closed the
        // session for itself, so it is told here rather than its message dropped. After a
        // turn of the loop, as every send that cannot deliver (see below).
        return raise_after_loop_turn(py::error_to_exception(AsgiError::send_after_app_close()))
            .release_ref();
    }
    charge_payload(*state, *event);
    if (!state->sends.empty()) {
        // Behind the sends already waiting, in order.
        state->close_sent = state->close_sent || is_close;
        return wait_for_room(state, RunningWebSocketApp::as_accepted(std::move(*event)));
    }
    std::optional<websocket::AppOutbound> held;
    switch (state->exchange->push_event(*event, held)) {
        case RunningWebSocketApp::SendOutcome::Ready:
            state->close_sent = state->close_sent || is_close;
            if (state->backlog_waits.empty() &&
                !state->exchange->link().send_backlog()->must_wait()) {
                return ready_awaitable(PyRef::borrow(Py_None)).release_ref();
            }
            return wait_for_backlog(state);
        case RunningWebSocketApp::SendOutcome::Closed:
            // The session is over (its client left, the server stopped): the run's own
            // error, which tells of a departure when it escapes the application. It comes
            // after a turn of the loop, so that an application that catches it and sends
            // again at once never holds the loop.
            return raise_after_loop_turn(send_after_close_error(*state->exchange)).release_ref();
        case RunningWebSocketApp::SendOutcome::Full:
            break;
    }
    state->close_sent = state->close_sent || is_close;
    return wait_for_room(state, std::move(*held));
}

}  // namespace

bool init_websocket_callable_types() {
    return ReceiveType::init("velmor._lib.PyWebSocketReceive") &&
           SendType::init("velmor._lib.PyWebSocketSend");
}

WebSocketCallables make_websocket_callables(std::shared_ptr<RunningWebSocketApp> exchange) {
    auto state = std::make_shared<CallState>();
    state->exchange = std::move(exchange);
    state->exchange->link().set_inbound_listener(
        [weak = std::weak_ptr<CallState>(state)] { wake_receivers(weak); });
    WebSocketCallables out;
    out.receive = ReceiveType::make(receive_call, state);
    if (out.receive) {
        out.send = SendType::make(send_call, std::move(state));
    }
    if (!out.send) {
        out.receive = PyRef{};
    }
    return out;
}

}  // namespace velmor::bridge
