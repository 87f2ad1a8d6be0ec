#include "bridge/http_callables.hpp"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge/app_run_loop.hpp"
#include "bridge/free_list.hpp"
#include "bridge/http_events.hpp"
#include "bridge/native_callable.hpp"
#include "bridge/ready_awaitable.hpp"
#include "py/asyncio_bridge.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/home_post.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

FreeList g_receive_free(256);
FreeList g_send_free(256);
using ReceiveType = NativeCallableType<std::shared_ptr<HttpExchange>, &g_receive_free>;
using SendType = NativeCallableType<std::shared_ptr<HttpExchange>, &g_send_free>;

// ---- slow paths ----------------------------------------------------------------------

// A slow-path task's cancellation signal. Made on the loop thread; its block is freed by
// whichever side lets go last, so it comes from the loop thread's HomePool.
std::shared_ptr<asio::cancellation_signal> make_signal() {
    return std::allocate_shared<asio::cancellation_signal>(
        HomeAllocator<asio::cancellation_signal>{});
}

// Creates the asyncio future for an operation that must wait, wires its cancellation to
// `signal` (emitted on the exchange's executor), and returns it. Empty with an exception
// set when asyncio fails.
PyRef make_waiting_future(const std::shared_ptr<HttpExchange>& ex,
                          const std::shared_ptr<asio::cancellation_signal>& signal) {
    PyRef future = py::create_future(ex->locals()->loop.get());
    if (!future) {
        return {};
    }
    // A weak hold: the signal is destroyed with the task, on the network thread, where the
    // task's cancellation handlers were allocated. A task that is over has nothing to cancel.
    PyRef on_done = py::make_native_callback(
        [weak = std::weak_ptr(signal), executor = ex->executor()](PyObject* fut) {
            if (!py::future_cancelled(fut)) {
                return;
            }
            if (auto signal = weak.lock()) {
                runtime::post_home_allocated(executor, [signal = std::move(signal)] {
                    signal->emit(asio::cancellation_type::terminal);
                });
            }
        });
    if (!on_done || !py::add_done_callback(future.get(), on_done.get())) {
        return {};
    }
    return future;
}

// Starts a slow-path task, the coroutine `make()` returns, whose cancellation slot is
// `signal`'s. The spawned coroutine keeps its cancellation state inside the signal's handler
// storage, so the signal must outlive the whole task: the completion handler owns a
// reference, and an emit posted by the future's done-callback holds another.
//
// The coroutine is made and spawned on the network thread: its frames and operations are
// allocated and freed there, where Asio recycles them, instead of being allocated on the
// loop thread and freed on the network thread. A cancellation posted after this start runs
// after it (one io_context runs what is posted to it in order).
template <class MakeTask>
void spawn_waiter(const asio::any_io_executor& executor, MakeTask make,
                  std::shared_ptr<asio::cancellation_signal> signal) {
    runtime::post_home_allocated(
        executor, [executor, make = std::move(make), signal = std::move(signal)]() mutable {
            asio::cancellation_slot slot = signal->slot();
            auto keep_signal = [signal = std::move(signal)](std::exception_ptr) {};
            asio::co_spawn(executor, make(),
                           asio::bind_cancellation_slot(slot, std::move(keep_signal)));
        });
}

// Body bytes for one message: a Data item and those queued right behind it.
struct BodyPieces {
    std::array<Bytes, http::kBodyChannelCapacity + 1> pieces;
    std::size_t count = 0;
    std::size_t size = 0;  // the pieces' bytes, at most the body's read-ahead
    bool more_body = true;
};

// Adds the bytes of Data `item` to `body` as far as the body's read-ahead allows (loop
// thread, body lock held). What does not fit goes back to the front of the stream, still
// charged to its holder, for the next receive(); returns false then.
bool add_piece(HttpExchange& ex, BodyPieces& body, http::StreamInput& item) {
    const std::size_t room = ex.body_read_ahead() - body.size;
    if (item.data.size() <= room) {
        body.size += item.data.size();
        body.pieces[body.count++] = std::move(item.data);
        body.more_body = !item.last;
        return true;
    }
    if (room > 0) {
        body.pieces[body.count++] = item.data.split_to(room);
        body.size += room;
        item.held.shrink(room);
    }
    ex.stream.pushed_back = std::move(item);
    return false;
}

// Adds to `body` the Data items queued behind its first piece (loop thread, body lock held).
// The end of the body among them (an End item, or a Data item marked last) clears
// `more_body`; a reset behind them is kept for the next receive(). At most the body's
// read-ahead of bytes joins, and at most a channel's worth of items: each item taken gives
// back its charge, so the producer refills the channel while this runs, and without the
// bound in bytes one message could carry a channel of merged HTTP/2 items (8 MiB, for an
// application handed 512 KiB ahead).
void take_queued_body(HttpExchange& ex, BodyPieces& body) {
    if (!body.more_body || !ex.stream.rx || ex.stream.pushed_back) {
        return;
    }
    while (body.more_body && body.size < ex.body_read_ahead() && body.count < body.pieces.size()) {
        auto next = ex.stream.rx->try_receive();
        if (!next) {
            return;  // nothing more yet, or closed: the next receive() tells which
        }
        if (next->kind == http::StreamInput::Kind::End) {
            body.more_body = false;
            return;
        }
        if (next->kind != http::StreamInput::Kind::Data) {
            ex.stream.pushed_back = std::move(*next);
            return;
        }
        if (!add_piece(ex, body, *next)) {
            return;
        }
    }
}

// The dict for one body item and the Data items queued behind it, updating the body state
// (loop thread, body lock held). An item larger than the read-ahead (an h2c upgrade's
// body, read whole before its stream started) is handed over in pieces of that size.
PyRef deliver_item(HttpExchange& ex, std::optional<http::StreamInput> item) {
    if (item && item->kind == http::StreamInput::Kind::Data) {
        BodyPieces body;
        if (add_piece(ex, body, *item)) {
            take_queued_body(ex, body);
        }
        if (!body.more_body) {
            ex.body_done.store(true);
        }
        return build_http_request_event(std::span<const Bytes>(body.pieces.data(), body.count),
                                        body.more_body);
    }
    if (item && item->kind == http::StreamInput::Kind::End) {
        ex.body_done.store(true);
        return build_http_request_event(Bytes{}, false);
    }
    // A reset stream, or a channel closed before the end of the body.
    ex.disconnected.store(true);
    return build_http_disconnect_event();
}

asio::awaitable<void> receive_waiter(std::shared_ptr<HttpExchange> ex,
                                     std::shared_ptr<PyRef> future) {
    runtime::AsyncMutexGuard guard = co_await ex->stream_lock->async_lock(asio::use_awaitable);
    std::optional<http::StreamInput> item;
    if (ex->stream.pushed_back) {
        item = std::move(ex->stream.pushed_back);
        ex->stream.pushed_back.reset();
    } else if (ex->stream.rx) {
        item = co_await ex->stream.rx->async_receive(asio::use_awaitable);
    }
    // Hand the item over on the loop thread, still holding the body lock, so that an item
    // refused by a cancelled future goes back to the front before anyone else reads.
    ex->locals()->post([ex, future, guard = std::move(guard), item = std::move(item)]() mutable {
        PyObject* fut = future->get();
        if (py::future_cancelled(fut)) {
            if (item) {
                ex->stream.pushed_back = std::move(item);
            }
        } else {
            PyRef event = deliver_item(*ex, std::move(item));
            if (event) {
                py::future_set_result(fut, std::move(event));
            } else {
                py::future_set_exception(fut, py::fetch_exception());
            }
        }
        future->reset();
        guard = runtime::AsyncMutexGuard{};
    });
}

// ---- send() waiting for the send backlog ---------------------------------------------------

void serve_backlog_waiters(const std::shared_ptr<HttpExchange>& ex);

// The backlog's wake-up, on the thread whose release let the senders go on (under the
// connection's lock): hands the work to the loop thread, unless the exchange is going away.
void backlog_wake(void* target) {
    auto* ex = static_cast<HttpExchange*>(target);
    if (auto run = ex->weak_from_this().lock()) {
        auto self = std::static_pointer_cast<HttpExchange>(std::move(run));
        const py::TaskLocals& locals = *self->locals();
        locals.post([self = std::move(self)] { serve_backlog_waiters(self); });
    }
}

// Loop thread: completes the send() calls that wait for the backlog once they may go on
// (None) or the request ended (the run's departure error, which a send after the end
// raises too), else waits on.
void serve_backlog_waiters(const std::shared_ptr<HttpExchange>& ex) {
    HttpSendState& state = ex->send_state();
    if (state.waiters.empty()) {
        return;
    }
    if (ex->send_must_wait() &&
        state.backlog.watch(&backlog_wake, ex.get(), ex->send_waits_own_only())) {
        return;
    }
    auto waiting = std::move(state.waiters);
    state.waiters.clear();
    // Closed with the run; an answered HEAD's sends are dropped for a while, not refused.
    const bool refused = state.backlog.closed() && !ex->drops_sends();
    for (const auto& owner : waiting) {
        auto* fut = static_cast<PyObject*>(owner.get());
        if (py::future_cancelled(fut)) {
            continue;
        }
        if (refused) {
            py::future_set_exception(fut, send_after_close_error(*ex));
        } else {
            py::future_set_result(fut, PyRef::borrow(Py_None));
        }
    }
    state.backlog.went_on();
}

// Loop thread: a send whose event is in waits for the backlog: its future, completed by
// serve_backlog_waiters. Empty with an exception set when asyncio fails; None (ready) when
// it may go on after all.
PyRef wait_for_backlog(const std::shared_ptr<HttpExchange>& ex, PyRef future) {
    if (!future) {
        future = py::create_future(ex->locals()->loop.get());
        if (!future) {
            return {};
        }
    }
    HttpSendState& state = ex->send_state();
    state.waiters.push_back(py::shared_owner_mut(future.clone()));
    if (state.waiters.size() == 1 &&
        !state.backlog.watch(&backlog_wake, ex.get(), ex->send_waits_own_only())) {
        serve_backlog_waiters(ex);  // it may go on by now
    }
    return future;
}

// Completes a send()'s future that waited for room in the channel, on the loop thread: once
// its event is in it waits for the backlog as a send that found room does; OSError when the
// request ended first (None while an answered HEAD's sends are dropped).
void complete_send(const std::shared_ptr<HttpExchange>& ex, std::shared_ptr<PyRef> future,
                   bool delivered) {
    ex->locals()->post([ex, future = std::move(future), delivered] {
        PyObject* fut = future->get();
        if (!py::future_cancelled(fut)) {
            if (!delivered && ex->drops_sends()) {
                py::future_set_result(fut, PyRef::borrow(Py_None));
            } else if (!delivered) {
                py::future_set_exception(fut, send_after_close_error(*ex));
            } else if (ex->send_must_wait()) {
                wait_for_backlog(ex, future->clone());
            } else {
                py::future_set_result(fut, PyRef::borrow(Py_None));
            }
        }
        future->reset();
    });
}

asio::awaitable<void> send_waiter(std::shared_ptr<HttpExchange> ex,
                                  runtime::Sender<HttpOutboundEvent> sender,
                                  HttpOutboundEvent event, std::shared_ptr<PyRef> future) {
    bool delivered = co_await sender.async_send(std::move(event), asio::use_awaitable);
    if (delivered) {
        ex->wake_driver();
    }
    complete_send(ex, std::move(future), delivered);
}

// ---- receive() -------------------------------------------------------------------------

// "http.disconnect" now when the request is over, else a future completed when it ends.
PyRef disconnect_or_wait(const std::shared_ptr<HttpExchange>& ex) {
    if (ex->ended()) {
        PyRef event = build_http_disconnect_event();
        return event ? ready_awaitable(std::move(event)) : PyRef{};
    }
    PyRef future = py::create_future(ex->locals()->loop.get());
    if (!future) {
        return {};
    }
    if (!ex->expect_disconnect_waiter()) {
        PyRef event = build_http_disconnect_event();  // the request ended meanwhile
        return event ? ready_awaitable(std::move(event)) : PyRef{};
    }
    ex->loop_side().disconnect_waiters.push_back(future.clone());
    return future;
}

PyRef ready_or_error(PyRef event) {
    return event ? ready_awaitable(std::move(event)) : PyRef{};
}

PyRef receive_streaming(const std::shared_ptr<HttpExchange>& ex) {
    if (ex->disconnected.load()) {
        return ready_or_error(build_http_disconnect_event());
    }
    if (ex->body_done.load()) {
        return disconnect_or_wait(ex);
    }
    if (auto guard = ex->stream_lock->try_lock()) {
        std::optional<http::StreamInput> item;
        bool have = false;
        if (ex->stream.pushed_back) {
            item = std::move(ex->stream.pushed_back);
            ex->stream.pushed_back.reset();
            have = true;
        } else if (ex->stream.rx) {
            auto r = ex->stream.rx->try_receive();
            if (r.has_value()) {
                item = std::move(*r);
                have = true;
            } else if (r.error() == runtime::TryRecvError::Closed) {
                have = true;  // no item: the channel is closed and empty
            }
        } else {
            have = true;
        }
        if (have) {
            return ready_or_error(deliver_item(*ex, std::move(item)));
        }
    }
    auto signal = make_signal();
    PyRef future = make_waiting_future(ex, signal);
    if (!future) {
        return {};
    }
    auto cell = std::make_shared<PyRef>(future.clone());
    spawn_waiter(
        ex->executor(),
        [ex, cell = std::move(cell)]() mutable {
            return receive_waiter(std::move(ex), std::move(cell));
        },
        std::move(signal));
    return future;
}

PyObject* receive_call(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "receive() takes no arguments");
        return nullptr;
    }
    py::drain_deferred_releases();
    const auto& ex = ReceiveType::payload_of(self);
    switch (ex->body_kind()) {
        case http::RequestBodySource::Kind::Empty:
            if (!ex->empty_delivered.exchange(true)) {
                return ready_or_error(build_http_request_event(Bytes{}, false)).release_ref();
            }
            return disconnect_or_wait(ex).release_ref();
        case http::RequestBodySource::Kind::Full: {
            std::optional<Bytes> body = ex->take_full_body();
            if (body) {
                return ready_or_error(build_http_request_event(*body, false)).release_ref();
            }
            return disconnect_or_wait(ex).release_ref();
        }
        case http::RequestBodySource::Kind::Streaming:
            return receive_streaming(ex).release_ref();
    }
    return nullptr;
}

// ---- send(message) ---------------------------------------------------------------------

// A response's only body (sent whole, in one event) from this size on is charged too.
constexpr std::size_t kWholeBodyChargeMin = 4096;

// Whether a body piece is charged to the response's send backlog: every piece of a body
// that streams, whatever its size, and a whole body from kWholeBodyChargeMin on. A small
// whole body is not: one per response, and charging it would cost every small response.
bool charges(HttpExchange& ex, const http::http_outbound::Body& body) {
    return body.more_body || ex.existing_send_state() != nullptr ||
           body.body.size() >= kWholeBodyChargeMin;
}

PyObject* send_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* message = send_message_argument(args, nargsf, kwnames);
    if (message == nullptr) {
        return nullptr;
    }
    py::drain_deferred_releases();
    const auto& ex = SendType::payload_of(self);
    auto event = read_http_message(message);
    if (!event) {
        return nullptr;
    }
    if (auto* body = std::get_if<http::http_outbound::Body>(&*event);
        body != nullptr && charges(*ex, *body)) {
        body->body = charge_to_backlog(std::move(body->body), ex->send_backlog());
    }
    std::optional<runtime::Sender<HttpOutboundEvent>> sender;
    switch (ex->push_event(*event, sender)) {
        case HttpExchange::SendOutcome::Ready:
            if (!ex->send_must_wait()) {
                return ready_awaitable(PyRef::borrow(Py_None)).release_ref();
            }
            // In, but the response or its connection holds more than its marks for a
            // client that has not read it yet (this payload may be all of it).
            return wait_for_backlog(ex, PyRef{}).release_ref();
        // Nothing was delivered: the outcome comes after a turn of the loop, so that an
        // application that sends again at once (having caught the error, or sending on into
        // an answered HEAD) never holds the loop and every other task runs meanwhile.
        case HttpExchange::SendOutcome::Closed:
            return raise_after_loop_turn(send_after_close_error(*ex)).release_ref();
        case HttpExchange::SendOutcome::Dropped:
            return value_after_loop_turn(PyRef{}).release_ref();
        case HttpExchange::SendOutcome::Full:
            break;
    }
    auto signal = make_signal();
    PyRef future = make_waiting_future(ex, signal);
    if (!future) {
        return nullptr;
    }
    auto cell = std::make_shared<PyRef>(future.clone());
    spawn_waiter(
        ex->executor(),
        [ex, sender = std::move(*sender), event = std::move(*event),
         cell = std::move(cell)]() mutable {
            return send_waiter(std::move(ex), std::move(sender), std::move(event), std::move(cell));
        },
        std::move(signal));
    return future.release_ref();
}

}  // namespace

bool init_http_callable_types() {
    return ReceiveType::init("velmor._lib.PyHttpReceive") &&
           SendType::init("velmor._lib.PyHttpSend");
}

PyRef make_http_receive(std::shared_ptr<HttpExchange> exchange) {
    return ReceiveType::make(receive_call, std::move(exchange));
}

PyRef make_http_send(std::shared_ptr<HttpExchange> exchange) {
    return SendType::make(send_call, std::move(exchange));
}

std::size_t http_receive_cached() {
    return g_receive_free.cached();
}
std::size_t http_send_cached() {
    return g_send_free.cached();
}

}  // namespace velmor::bridge
