#include "server/connection.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <tuple>
#include <variant>

#include "bridge/http_scope.hpp"
#include "frame/frame_writer.hpp"
#include "h1/connection.hpp"
#include "h2/serve.hpp"
#include "proxy/protocol_detection.hpp"
#include "proxy/proxy_header.hpp"
#include "runtime/as_tuple.hpp"

namespace velmor::server {

namespace {

struct Handshake {
    proxy::ProxyHeader header;
    proxy::DetectedProtocol protocol = proxy::DetectedProtocol::Http1;
};

// Runs a handshake scanner against the buffer, reading as it asks, until it decides.
template <class Socket, class Scanner>
asio::awaitable<Result<decltype(std::declval<Scanner>()(std::span<const std::uint8_t>{}))>> scan(
    Socket& socket, BytesMut& buffer, Scanner scanner) {
    for (;;) {
        auto answer = scanner(buffer.span());
        auto* more = std::get_if<proxy::ReadMore>(&answer);
        if (more == nullptr) {
            co_return answer;
        }
        if (buffer.empty()) {
            // The buffer is made by the first bytes, sized for what came (a connection
            // that sends nothing costs none), and is the connection's read buffer after.
            auto status = net::try_read_fresh(socket, buffer, more->read_cap);
            if (!status) {
                co_return fail(std::move(status.error()));
            }
            if (*status == net::ReadStatus::Eof) {
                co_return fail(more->on_eof);
            }
            if (*status == net::ReadStatus::WouldBlock) {
                auto ready = co_await net::wait_readable(socket);
                if (!ready) {
                    co_return fail(std::move(ready.error()));
                }
            }
            continue;
        }
        if (buffer.size() < more->min_buffered) {
            buffer.reserve(more->min_buffered - buffer.size());
        }
        auto got = co_await net::read_more(socket, buffer, more->read_cap);
        if (!got) {
            co_return fail(std::move(got.error()));
        }
        if (!*got) {
            co_return fail(more->on_eof);
        }
    }
}

template <ProxyProtocolMode P, bool Http1, class Socket>
asio::awaitable<Result<Handshake>> handshake(Socket& socket, BytesMut& buffer,
                                             const std::optional<SocketAddr>& peer,
                                             const ServerConfig& config) {
    Handshake result;
    if constexpr (P != ProxyProtocolMode::Off) {
        // Only a trusted peer may tell us who the client is.
        if (!peer_is_trusted(config.forwarded_allow_ips, peer)) {
            co_return fail(ProxyErrorKind::UntrustedPeer);
        }
        auto scanned = co_await scan(socket, buffer, [](std::span<const std::uint8_t> b) {
            return P == ProxyProtocolMode::V1 ? proxy::scan_proxy_v1(b) : proxy::scan_proxy_v2(b);
        });
        if (!scanned) {
            co_return fail(std::move(scanned.error()));
        }
        if (auto* kind = std::get_if<ProxyErrorKind>(&*scanned)) {
            co_return fail(*kind);
        }
        std::size_t length = std::get<proxy::HeaderLength>(*scanned).length;
        auto header = P == ProxyProtocolMode::V1
                          ? proxy::parse_proxy_v1(buffer.span().first(length))
                          : proxy::parse_proxy_v2(buffer.span().first(length));
        if (!header) {
            co_return fail(header.error());
        }
        result.header = std::move(*header);
        buffer.advance(length);
    }
    if constexpr (Http1) {
        auto detected = co_await scan(socket, buffer, proxy::detect_protocol);
        if (!detected) {
            co_return fail(std::move(detected.error()));
        }
        if (auto* kind = std::get_if<ProxyErrorKind>(&*detected)) {
            co_return fail(*kind);
        }
        // The HTTP/2 connection reads the client preface itself: it stays in the buffer.
        result.protocol = std::get<proxy::DetectedProtocol>(*detected);
    } else {
        auto checked = co_await scan(socket, buffer, proxy::read_h2_preface);
        if (!checked) {
            co_return fail(std::move(checked.error()));
        }
        if (auto* kind = std::get_if<ProxyErrorKind>(&*checked)) {
            co_return fail(*kind);
        }
        result.protocol = proxy::DetectedProtocol::Http2;
    }
    co_return result;
}

// The GOAWAY (last stream 0, PROTOCOL_ERROR, no debug data) for a client whose first bytes
// look like the HTTP/2 preface but are not.
template <class Socket>
asio::awaitable<void> write_invalid_preface_goaway(Socket& socket) {
    BytesMut frame(17);
    frame::append_goaway(frame, 0, frame::ErrorCode::PROTOCOL_ERROR, {});
    co_await net::write_all(socket, frame.span());
}

// Completes once the run has been asked to stop (or restart) and `grace` has passed since
// this connection learned of it. `until` keeps that instant for every phase of the
// connection (it is owned by the connection task, which outlives each wait). While the run
// accepts it only waits; when the run goes away without a shutdown it waits for ever, since
// dropping a run aborts its connections by itself.
asio::awaitable<void> graceful_deadline(ShutdownReceiver watch, asio::steady_timer::duration grace,
                                        std::optional<asio::steady_timer::time_point>& until) {
    while (watch.current() == ShutdownState::Running) {
        auto [ec, alive] = co_await watch.async_changed(runtime::kAsTuple);
        if (ec) {
            co_return;  // cancelled: the connection ended first
        }
        if (!alive) {
            co_await net::never();
        }
    }
    if (!until) {
        until = asio::steady_timer::clock_type::now() + grace;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(*until);
    co_await timer.async_wait(asio::use_awaitable);
}

// The graceful deadline of an HTTP/1.1 connection, with plain handlers: once the run has
// been asked to stop (or restart) and `grace` has passed since the connection learned of
// it, emits terminal cancellation on slot(). A coroutine waiting beside the connection
// would keep a frame, and the group racing the two their own, for the connection's whole
// life. `until` is shared with the handshake's deadline and outlives the cut.
class GracefulCut {
  public:
    GracefulCut(ShutdownReceiver watch, asio::steady_timer::duration grace,
                std::optional<asio::steady_timer::time_point>& until,
                asio::any_io_executor executor)
        : state_(std::make_shared<State>(std::move(watch), grace, until, std::move(executor))) {
        wait(state_);
    }
    ~GracefulCut() {
        state_->closed = true;
        state_->watch_cancel.emit(asio::cancellation_type::terminal);
        state_->timer.cancel();
    }
    GracefulCut(const GracefulCut&) = delete;
    GracefulCut& operator=(const GracefulCut&) = delete;

    asio::cancellation_slot slot() { return state_->cut.slot(); }
    // Cuts the connection now.
    void emit(asio::cancellation_type type) {
        state_->fired = true;
        state_->cut.emit(type);
    }
    // Whether the connection has been cut (by the deadline or by emit()).
    bool fired() const { return state_->fired; }

  private:
    // Shared with the pending handlers, which may run after the cut is gone.
    struct State {
        State(ShutdownReceiver w, asio::steady_timer::duration g,
              std::optional<asio::steady_timer::time_point>& u, asio::any_io_executor e)
            : watch(std::move(w)), grace(g), until(u), timer(e), executor(std::move(e)) {}
        ShutdownReceiver watch;
        asio::steady_timer::duration grace;
        std::optional<asio::steady_timer::time_point>& until;
        asio::steady_timer timer;
        asio::any_io_executor executor;
        asio::cancellation_signal watch_cancel;
        asio::cancellation_signal cut;
        bool closed = false;
        bool fired = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        State& s = *state;
        if (s.watch.current() != ShutdownState::Running) {
            if (!s.until) {
                s.until = asio::steady_timer::clock_type::now() + s.grace;
            }
            s.timer.expires_at(*s.until);
            s.timer.async_wait([state](std::error_code ec) {
                if (!ec && !state->closed) {
                    state->fired = true;
                    state->cut.emit(asio::cancellation_type::terminal);
                }
            });
            return;
        }
        s.watch.async_changed(asio::bind_cancellation_slot(
            s.watch_cancel.slot(),
            asio::bind_executor(s.executor, [state](std::error_code ec, bool alive) {
                // Cancelled (the connection ended first) or the run went away without a
                // shutdown (dropping a run aborts its connections by itself): no cut.
                if (state->closed || ec || !alive) {
                    return;
                }
                wait(state);
            })));
    }

    std::shared_ptr<State> state_;
};

// What the handshake decided: the connection's context and protocol.
struct Started {
    ConnectionContext context;
    proxy::DetectedProtocol protocol;
};

// The handshake, in a coroutine of its own: its locals (the PROXY header, the group that
// races it against the deadline and the shutdown) are gone once it returns, so the frame
// of an established connection holds only what the connection is served with. Nothing
// when the connection is to close (timed out, cut short, refused; a bad preface is
// answered here).
template <ProxyProtocolMode P, bool Http1, class Socket>
asio::awaitable<std::optional<Started>> start_connection(
    AcceptedConnection<Socket>& accepted, BytesMut& buffer, bridge::SharedAppRef app,
    const ServerConfig* config, const ShutdownReceiver& shutdown,
    std::optional<asio::steady_timer::time_point>& graceful_until) {
    Socket& socket = accepted.socket;
    const bool trusted =
        config->proxy_headers && peer_is_trusted(config->forwarded_allow_ips, accepted.peer);
    auto info =
        proxy::ConnectionInfo::from_peer(accepted.peer, std::move(accepted.server), trusted);

    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(timer_span(config->timeout_handshake));
    auto executor = co_await asio::this_coro::executor;
    const auto grace = timer_span(config->timeout_graceful_shutdown);
    // A shutdown does not wait for a handshake longer than for a request.
    auto [order, thrown, outcome, deadline_ec, grace_thrown] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, handshake<P, Http1>(socket, buffer, accepted.peer, *config),
                           asio::experimental::deferred),
            deadline.async_wait(asio::experimental::deferred),
            asio::co_spawn(executor, graceful_deadline(shutdown, grace, graceful_until),
                           asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || thrown) {
        co_return std::nullopt;  // handshake timed out (or was cut short): close without a word
    }
    if (!outcome) {
        if (outcome.error().is_proxy(ProxyErrorKind::BadPreface)) {
            co_await write_invalid_preface_goaway(socket);
        }
        co_return std::nullopt;
    }
    info.apply(outcome->header, *config);
    co_return Started{
        ConnectionContext{
            config,
            std::make_shared<const ConnectionContext::Shared>(ConnectionContext::Shared{
                std::move(app), std::make_shared<const proxy::ConnectionInfo>(std::move(info)),
                std::make_shared<bridge::ConnectionScopeCache>(),
                std::make_shared<ConnectionBacklog>()})},
        outcome->protocol};
}

// HTTP/2 for the rest of a connection an h2c upgrade switched, with the upgrading request
// as stream 1.
template <class Socket>
asio::awaitable<void> serve_upgraded_connection(std::unique_ptr<h1::H2cUpgrade<Socket>> upgraded) {
    h1::H2cUpgrade<Socket>& connection = *upgraded;
    co_await h2::serve_h2_connection(connection.socket, std::move(connection.buffer),
                                     std::move(connection.context), std::move(connection.shutdown),
                                     std::move(connection.request));
}

}  // namespace

template <ProxyProtocolMode P, bool Http1, class Socket>
asio::awaitable<void> serve_accepted_connection(AcceptedConnection<Socket> accepted,
                                                bridge::SharedAppRef app,
                                                const ServerConfig* config,
                                                ShutdownReceiver shutdown, DrainTallyRef tally) {
    // However the connection ends, the drain learns whether it outlived the deadline.
    struct EndReport {
        DrainTallyRef tally;
        ~EndReport() {
            if (tally) {
                tally->connection_ended();
            }
        }
    } end_report{std::move(tally)};
    Socket& socket = accepted.socket;
    // Made by the first bytes the client sends (see net::try_read_fresh).
    BytesMut buffer;
    std::optional<asio::steady_timer::time_point> graceful_until;
    std::optional<Started> started = co_await start_connection<P, Http1>(
        accepted, buffer, std::move(app), config, shutdown, graceful_until);
    if (!started) {
        co_return;
    }
    // However the connection ends, what its applications send from then on reaches no one:
    // an answered HEAD's application, whose sends outlive its run, learns it so.
    struct GoneOnEnd {
        std::shared_ptr<ConnectionBacklog> sends;
        ~GoneOnEnd() { sends->close(); }
    } gone_on_end{started->context.sends()};
    if (started->protocol == proxy::DetectedProtocol::Http1) {
        // HTTP/1.1 has no way to tell a client to go away in the middle of a request, so a
        // request that outlives the graceful period (a client that never reads its download,
        // an application that runs for minutes) is cut there; otherwise one such client
        // would hold the whole shutdown, or the old run of a reload, for ever. The deadline
        // gets its own receiver, copied before the connection's is moved away; one copy per
        // connection, none per request. A cut connection ends with the cancellation, which
        // is not an error of its own.
        auto executor = co_await asio::this_coro::executor;
        GracefulCut cut(shutdown, timer_span(config->timeout_graceful_shutdown), graceful_until,
                        executor);
        // The connection task's own cancellation (the run dropped at once) cuts it too.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot aborted = state.slot();
        if (aborted.is_connected()) {
            aborted.assign([&cut](asio::cancellation_type type) { cut.emit(type); });
        }
        std::unique_ptr<h1::H2cUpgrade<Socket>> upgraded = std::get<1>(co_await asio::co_spawn(
            executor,
            h1::serve_connection(std::move(socket), std::move(buffer), std::move(started->context),
                                 std::move(shutdown)),
            asio::bind_cancellation_slot(cut.slot(), runtime::kAsTuple)));
        // A connection an h2c upgrade switched goes on as HTTP/2 under the same cut: it keeps
        // the graceful deadline it had as HTTP/1.1, beside the GOAWAY HTTP/2 sends on its
        // own. A cut that came before the switch has ended it already.
        if (upgraded && !cut.fired()) {
            (void)co_await asio::co_spawn(
                executor, serve_upgraded_connection(std::move(upgraded)),
                asio::bind_cancellation_slot(cut.slot(), runtime::kAsTuple));
        }
        if (aborted.is_connected()) {
            aborted.clear();
        }
    }
    if (started->protocol == proxy::DetectedProtocol::Http2) {
        // HTTP/2 ends its streams with GOAWAY and its own graceful deadline.
        co_await h2::serve_h2_connection(socket, std::move(buffer), std::move(started->context),
                                         std::move(shutdown), nullptr);
    }
}

#define VELMOR_INSTANTIATE(P, H)                                                        \
    template asio::awaitable<void> serve_accepted_connection<P, H, net::TcpSocket>(     \
        AcceptedConnection<net::TcpSocket>, bridge::SharedAppRef, const ServerConfig*,  \
        ShutdownReceiver, DrainTallyRef);                                               \
    template asio::awaitable<void> serve_accepted_connection<P, H, net::UnixSocket>(    \
        AcceptedConnection<net::UnixSocket>, bridge::SharedAppRef, const ServerConfig*, \
        ShutdownReceiver, DrainTallyRef);
VELMOR_INSTANTIATE(ProxyProtocolMode::Off, true)
VELMOR_INSTANTIATE(ProxyProtocolMode::Off, false)
VELMOR_INSTANTIATE(ProxyProtocolMode::V1, true)
VELMOR_INSTANTIATE(ProxyProtocolMode::V1, false)
VELMOR_INSTANTIATE(ProxyProtocolMode::V2, true)
VELMOR_INSTANTIATE(ProxyProtocolMode::V2, false)
#undef VELMOR_INSTANTIATE

}  // namespace velmor::server
