#include "bridge/app_call.hpp"

#include "bridge/app_run_loop.hpp"
#include "bridge/http_callables.hpp"
#include "bridge/http_scope.hpp"
#include "bridge/shared_app.hpp"
#include "bridge/websocket_callables.hpp"

namespace velmor::bridge {

using py::PyRef;

std::optional<RequestAdmission> admit_request(const ConnectionContext& connection) {
    return RequestAdmission::try_acquire(connection.app());
}

// Every request makes one, and many are in flight at once, more than glibc's per-thread
// cache keeps. Its block (with the shared_ptr's 16-byte count) stays at most 1,000 bytes, the
// allocator's largest small request: a larger one takes the large-request path, which first
// merges the fast bins (measured: about 300 instructions more per request).
static_assert(sizeof(HttpExchange) <= 984, "an HttpExchange grew past the allocator's small sizes");

std::shared_ptr<HttpExchange> make_http_exchange(const ConnectionContext& connection,
                                                 asio::any_io_executor executor,
                                                 http::RequestBodySource body,
                                                 RequestAdmission admission,
                                                 std::uint32_t stream_id) {
    return std::make_shared<HttpExchange>(connection.app().locals, std::move(executor),
                                          std::move(body), std::move(admission), connection.sends(),
                                          stream_id);
}

void start_asgi_http_request(std::shared_ptr<HttpExchange> exchange,
                             std::shared_ptr<RequestContext> request) {
    // The request rides in the run's loop side, which nothing on the loop thread reaches
    // before this start: a task that holds the exchange alone is stored inside the inbox's
    // queue entry, where one that also held the request was an allocation of its own.
    exchange->loop_side().request = std::move(request);
    const py::TaskLocals& locals = *exchange->locals();  // the caller holds the exchange
    exchange->note_start_posted();
    locals.post([exchange = std::move(exchange)]() mutable {
        auto request = std::move(exchange->loop_side().request);
        // Let go at the end of this start, once the scope holds the fields.
        const RequestHeaderList headers = std::move(request->head.headers);
        if (skip_start_after_client_left(*exchange)) {
            return;
        }
        PyRef scope = build_http_scope(*request, headers);
        PyRef receive;
        PyRef send;
        if (scope) {
            receive = make_http_receive(exchange);
            send = receive ? make_http_send(exchange) : PyRef{};
        }
        launch_app(std::move(exchange), std::move(request), std::move(scope), std::move(receive),
                   std::move(send));
    });
}

std::shared_ptr<RunningWebSocketApp> make_running_websocket_app(const ConnectionContext& connection,
                                                                asio::any_io_executor executor,
                                                                RequestAdmission admission,
                                                                std::uint32_t stream_id) {
    auto exchange = std::make_shared<RunningWebSocketApp>(
        connection.app().locals, std::move(executor), std::move(admission));
    exchange->link().bind_send_backlog(connection.sends(), stream_id);
    std::weak_ptr<RunningWebSocketApp> weak = exchange;
    exchange->link().set_abort_handler([weak] {
        if (auto ex = weak.lock()) {
            ex->cancel_app();
        }
    });
    return exchange;
}

void start_websocket_app(std::shared_ptr<RunningWebSocketApp> exchange,
                         std::shared_ptr<RequestContext> request, std::vector<Bytes> subprotocols) {
    auto locals = exchange->locals();
    locals->post([exchange = std::move(exchange), request = std::move(request),
                  subprotocols = std::move(subprotocols)]() mutable {
        PyRef scope;
        {
            // Let go once the scope holds the fields.
            const RequestHeaderList headers = std::move(request->head.headers);
            scope = build_websocket_scope(*request, headers, subprotocols);
        }
        WebSocketCallables callables;
        if (scope) {
            callables = make_websocket_callables(exchange);
        }
        launch_app(std::move(exchange), std::move(request), std::move(scope),
                   std::move(callables.receive), std::move(callables.send));
    });
}

}  // namespace velmor::bridge
