#include "server/server_run.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <variant>

#include "py/dict_helpers.hpp"
#include "runtime/notifier.hpp"
#include "runtime/on_executor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/watch.hpp"
#include "server/connection.hpp"
#include "server/memory_trim.hpp"

namespace velmor::server {

namespace {

using TcpAcceptor = asio::ip::tcp::acceptor;
using UnixAcceptor = asio::local::stream_protocol::acceptor;

struct Listener {
    std::variant<TcpAcceptor, UnixAcceptor> acceptor;
    std::shared_ptr<const std::string> name;  // the path of a Unix listener from a path entry
};

// ---- the shutdown trigger --------------------------------------------------------------

// Wraps the Python trigger in an asyncio task on the application's loop (started on the
// first pass of the accept loop) and reports stop or restart once it is done.
class ShutdownWaiter : public std::enable_shared_from_this<ShutdownWaiter> {
  public:
    ShutdownWaiter(py::PyRef trigger, py::SharedTaskLocals locals)
        : trigger_(std::move(trigger)), locals_(std::move(locals)) {}

    void start() {
        if (started_) {
            return;
        }
        started_ = true;
        locals_->post([self = shared_from_this()] { self->schedule(); });
    }
    runtime::Notifier& done() { return done_; }
    ShutdownState state() const {
        return state_.load() == 1 ? ShutdownState::Restart : ShutdownState::Stop;
    }
    bool finished() const { return state_.load() >= 0; }

  private:
    void finish(int state) {
        state_.store(state);
        done_.notify();
    }

    // Loop thread.
    void schedule() {
        py::PyRef context = py::PyRef::steal(PyContext_Copy(locals_->context.get()));
        py::PyRef future;
        if (context && PyContext_Enter(context.get()) == 0) {
            future =
                py::PyRef::steal(PyObject_CallOneArg(py::asyncio_ensure_future(), trigger_.get()));
            PyContext_Exit(context.get());
        }
        trigger_.reset();
        if (!future) {
            PyErr_Clear();
            return finish(0);
        }
        auto self = shared_from_this();
        py::PyRef callback =
            py::make_native_callback([self](PyObject* fut) { self->finish(outcome(fut)); });
        if (!callback || !py::add_done_callback(future.get(), callback.get())) {
            PyErr_Clear();
            finish(0);
        }
    }

    // Restart only for a result that is exactly the text "restart"; stop for anything
    // else, an exception or a cancellation.
    static int outcome(PyObject* fut) {
        if (py::future_cancelled(fut)) {
            return 0;
        }
        static py::StaticPyKey exception_name("exception");
        static py::StaticPyKey result_name("result");
        py::PyRef exc = py::PyRef::steal(PyObject_CallMethodNoArgs(fut, exception_name.key()));
        if (!exc || exc.get() != Py_None) {
            PyErr_Clear();
            return 0;
        }
        py::PyRef result = py::PyRef::steal(PyObject_CallMethodNoArgs(fut, result_name.key()));
        if (!result) {
            PyErr_Clear();
            return 0;
        }
        if (!PyUnicode_Check(result.get())) {
            return 0;
        }
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(result.get(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            return 0;
        }
        return std::string_view(text, static_cast<std::size_t>(size)) == "restart" ? 1 : 0;
    }

    py::PyRef trigger_;
    py::SharedTaskLocals locals_;
    bool started_ = false;
    std::atomic<int> state_{-1};
    runtime::Notifier done_;
};

// ---- accepting -------------------------------------------------------------------------

// Accept errors that concern one connection only: skip it and go on.
bool is_per_connection_error(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case ETIMEDOUT:
        case EINTR:
            return true;
        default:
            return false;
    }
}

// Out of descriptors or memory: pause accepting briefly instead of ending the server.
bool is_resource_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

constexpr auto kResourcePause = std::chrono::milliseconds(50);

// Not from an RFC: the most connections one pass of the accept loop takes before it waits
// again. Enough that a burst of connections is taken in a pass or two; few enough that the
// loop's thread, which serves connections too, gives way soon.
constexpr std::size_t kAcceptBatch = 64;

std::optional<proxy::ServerAddr> tcp_server_addr(net::TcpSocket& socket) {
    std::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    return proxy::ServerAddr::tcp(format_ip(net::to_ip_addr(local.address())), local.port());
}

void prepare_tcp(net::TcpSocket& socket) {
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef TCP_QUICKACK
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

struct AcceptResult {
    enum class Kind { Accepted, Nothing, Skipped, Resource, Fatal } kind = Kind::Nothing;
    int error = 0;
};

template <ProxyProtocolMode P, bool Http1>
AcceptResult accept_one(std::vector<Listener>& listeners, std::size_t& rotating,
                        runtime::TaskSet& tasks, const bridge::SharedAppRef& app,
                        const ServerConfig& config, const ShutdownReceiver& shutdown,
                        const DrainTallyRef& tally) {
    const std::size_t n = listeners.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t index = (rotating + i) % n;
        Listener& listener = listeners[index];
        // Only a connection accepted moves the rotation on: a pass that takes one connection
        // and then finds the listeners empty would otherwise skip a thread for each empty
        // try, and connections that arrive one at a time would use every second thread.
        asio::io_context& target = runtime::get().upcoming_context();
        std::error_code ec;
        bool accepted = false;
        if (auto* tcp = std::get_if<TcpAcceptor>(&listener.acceptor)) {
            asio::ip::tcp::endpoint peer;
            net::TcpSocket socket = tcp->accept(target, peer, ec);
            if (!ec) {
                prepare_tcp(socket);
                socket.non_blocking(true, ec);
                AcceptedConnection<net::TcpSocket> conn{
                    std::move(socket),
                    SocketAddr{net::to_ip_addr(peer.address()), peer.port()},
                    {}};
                conn.server = tcp_server_addr(conn.socket);
                tasks.spawn(target.get_executor(),
                            serve_accepted_connection<P, Http1>(std::move(conn), app, &config,
                                                                shutdown, tally));
                accepted = true;
            }
        } else {
            auto& unix_acceptor = std::get<UnixAcceptor>(listener.acceptor);
            net::UnixSocket socket = unix_acceptor.accept(target, ec);
            if (!ec) {
                socket.non_blocking(true, ec);
                AcceptedConnection<net::UnixSocket> conn{std::move(socket), std::nullopt,
                                                         std::nullopt};
                if (listener.name) {
                    conn.server = proxy::ServerAddr::unix_path(*listener.name);
                }
                tasks.spawn(target.get_executor(),
                            serve_accepted_connection<P, Http1>(std::move(conn), app, &config,
                                                                shutdown, tally));
                accepted = true;
            }
        }
        if (accepted) {
            runtime::get().advance();
            rotating = index + 1 == n ? 0 : index + 1;
            return {AcceptResult::Kind::Accepted};
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            continue;
        }
        int error = ec.value();
        if (is_per_connection_error(error)) {
            return {AcceptResult::Kind::Skipped, error};
        }
        if (is_resource_error(error)) {
            return {AcceptResult::Kind::Resource, error};
        }
        return {AcceptResult::Kind::Fatal, error};
    }
    return {AcceptResult::Kind::Nothing};
}

void arm_readiness(std::vector<Listener>& listeners,
                   const std::shared_ptr<runtime::Notifier>& ready) {
    for (auto& listener : listeners) {
        std::visit(
            [&](auto& acceptor) {
                acceptor.async_wait(std::remove_reference_t<decltype(acceptor)>::wait_read,
                                    [ready](std::error_code ec) {
                                        if (!ec) {
                                            ready->notify();
                                        }
                                    });
            },
            listener.acceptor);
    }
}

void disarm_readiness(std::vector<Listener>& listeners) {
    for (auto& listener : listeners) {
        std::visit(
            [](auto& acceptor) {
                std::error_code ignored;
                acceptor.cancel(ignored);
            },
            listener.acceptor);
    }
}

template <ProxyProtocolMode P, bool Http1>
asio::awaitable<VoidResult> serve_listeners(std::vector<Listener> listeners,
                                            bridge::SharedAppRef app, const ServerConfig& config,
                                            py::PyRef trigger, DrainObserver on_drain) {
    auto executor = co_await asio::this_coro::executor;
    auto shutdown = std::make_shared<ShutdownWaiter>(std::move(trigger), app->locals);
    auto [watch_tx, watch_rx] = runtime::make_watch<ShutdownState>(ShutdownState::Running);
    runtime::TaskSet tasks;
    const DrainTallyRef tally = on_drain ? std::make_shared<DrainTally>() : nullptr;
    MemoryTrim trim(executor);
    std::size_t rotating = 0;
    std::optional<std::chrono::steady_clock::time_point> paused_until;

    shutdown->start();
    for (;;) {
        // The trigger's completion is also a state: a wake-up that reached a branch which
        // lost the select below is not lost, it is seen here.
        if (shutdown->finished()) {
            break;
        }
        bool accept_enabled =
            (config.limit_connections == 0 || tasks.size() < config.limit_connections) &&
            !paused_until;
        // One select per pass over three waits that consume nothing: the trigger, a
        // listener becoming readable (or the end of a pause), a connection task ending.
        auto ready = std::make_shared<runtime::Notifier>();
        asio::steady_timer pause_timer(executor);
        if (paused_until) {
            pause_timer.expires_at(*paused_until);
            pause_timer.async_wait([ready](std::error_code ec) {
                if (!ec) {
                    ready->notify();
                }
            });
        } else if (accept_enabled) {
            arm_readiness(listeners, ready);
        }
        auto [order, shutdown_ec, ready_ec, reap_ec] =
            co_await asio::experimental::make_parallel_group(
                runtime::on_executor(executor,
                                     shutdown->done().async_wait(asio::experimental::deferred)),
                runtime::on_executor(executor, ready->async_wait(asio::experimental::deferred)),
                runtime::on_executor(executor, tasks.async_join_next(asio::experimental::deferred)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        disarm_readiness(listeners);
        pause_timer.cancel();
        const std::size_t won = order[0];

        if (won == 0) {
            break;
        }
        if (won == 2) {
            // A connection ended: room for another, and a reason to retry after a
            // resource shortage.
            paused_until.reset();
            trim.live_connections(tasks.size());
            continue;
        }
        if (paused_until) {
            paused_until.reset();
            continue;
        }
        // What the listeners hold now, up to a batch: a pass of this loop waits its turn on
        // a thread its connections share, and one connection a pass left a client behind a
        // burst of connections, or behind a thread busy with a flood, for as many turns.
        bool more = true;
        for (std::size_t i = 0; more && i < kAcceptBatch; ++i) {
            if (config.limit_connections != 0 && tasks.size() >= config.limit_connections) {
                break;
            }
            auto result =
                accept_one<P, Http1>(listeners, rotating, tasks, app, config, watch_rx, tally);
            switch (result.kind) {
                case AcceptResult::Kind::Accepted:
                    trim.live_connections(tasks.size());
                    break;
                case AcceptResult::Kind::Skipped:
                    break;
                case AcceptResult::Kind::Nothing:
                    more = false;
                    break;
                case AcceptResult::Kind::Resource:
                    paused_until = std::chrono::steady_clock::now() + kResourcePause;
                    more = false;
                    break;
                case AcceptResult::Kind::Fatal:
                    tasks.abort_all();
                    co_return fail(IoError::from_errno(result.error));
            }
        }
    }

    // Draining. The listeners close first: a client that connects now is refused at once
    // (or, on a reload, taken by the new run that shares the socket) rather than accepted
    // by nobody and reset when the drain ends.
    listeners.clear();
    if (tally) {
        // Before the connections can learn of the shutdown: each one's own deadline, counted
        // from when it learns, falls at or after this instant, so a connection cut there
        // ends after it.
        tally->set_deadline(std::chrono::steady_clock::now() +
                            timer_span(config.timeout_graceful_shutdown));
    }
    const std::size_t open = tasks.size();
    watch_tx.publish(shutdown->state());
    if (tally) {
        // After the publish: once the host hears of the drain, every connection can see it,
        // so what a client meets after the drain's first log line is the drain's.
        on_drain(DrainEvent::Began, open);
    }
    while (tasks.size() > 0) {
        co_await tasks.async_join_next(asio::use_awaitable);
    }
    if (tally && tally->cut() > 0) {
        on_drain(DrainEvent::DeadlinePassed, tally->cut());
    }
    co_return VoidResult{};
}

Result<std::vector<Listener>> make_listeners(asio::io_context& context,
                                             const std::vector<std::int64_t>& fds,
                                             const ServerConfig& config) {
    std::vector<Listener> listeners;
    listeners.reserve(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Only real descriptors are taken over; the host passes what it opened.
        if (fds[i] < 0 || fds[i] > INT_MAX) {
            return fail(IoError::from_errno(EBADF));
        }
        int fd = static_cast<int>(fds[i]);
        const BindTarget& target = config.bind[i];
        bool is_unix = target.kind == BindTarget::Kind::Unix ||
                       (target.kind == BindTarget::Kind::Fd && target.fd_is_unix);
        std::error_code ec;
        if (is_unix) {
            UnixAcceptor acceptor(context);
            acceptor.assign(asio::local::stream_protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                return fail(IoError::from_errno(ec.value()));
            }
            acceptor.non_blocking(true, ec);
            std::shared_ptr<const std::string> name;
            if (target.kind == BindTarget::Kind::Unix) {
                name = std::make_shared<const std::string>(target.path);
            }
            listeners.push_back(Listener{std::move(acceptor), std::move(name)});
        } else {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int family = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0
                             ? addr.ss_family
                             : AF_INET;
            TcpAcceptor acceptor(context);
            acceptor.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                return fail(IoError::from_errno(ec.value()));
            }
            acceptor.non_blocking(true, ec);
            listeners.push_back(Listener{std::move(acceptor), nullptr});
        }
    }
    return listeners;
}

asio::awaitable<VoidResult> serve_from_fds(bridge::SharedAppRef app, std::vector<std::int64_t> fds,
                                           const ServerConfig& config, py::PyRef trigger,
                                           DrainObserver on_drain) {
    if (fds.size() != config.bind.size()) {
        co_return fail(IoError::custom("listener FD count does not match configured binds"));
    }
    auto executor = co_await asio::this_coro::executor;
    auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    auto listeners = make_listeners(context, fds, config);
    if (!listeners) {
        co_return fail(std::move(listeners.error()));
    }
    // One instance per combination, chosen once per run. (No co_await inside a conditional
    // expression: g++ 12 evaluates both arms of such an expression.)
    const bool h1 = config.http1;
    switch (config.proxy_protocol) {
        case ProxyProtocolMode::Off:
            if (h1) {
                co_return co_await serve_listeners<ProxyProtocolMode::Off, true>(
                    std::move(*listeners), app, config, std::move(trigger), std::move(on_drain));
            }
            co_return co_await serve_listeners<ProxyProtocolMode::Off, false>(
                std::move(*listeners), app, config, std::move(trigger), std::move(on_drain));
        case ProxyProtocolMode::V1:
            if (h1) {
                co_return co_await serve_listeners<ProxyProtocolMode::V1, true>(
                    std::move(*listeners), app, config, std::move(trigger), std::move(on_drain));
            }
            co_return co_await serve_listeners<ProxyProtocolMode::V1, false>(
                std::move(*listeners), app, config, std::move(trigger), std::move(on_drain));
        case ProxyProtocolMode::V2:
            if (h1) {
                co_return co_await serve_listeners<ProxyProtocolMode::V2, true>(
                    std::move(*listeners), app, config, std::move(trigger), std::move(on_drain));
            }
            co_return co_await serve_listeners<ProxyProtocolMode::V2, false>(
                std::move(*listeners), app, config, std::move(trigger), std::move(on_drain));
    }
    co_return VoidResult{};
}

class ServerRunImpl : public RunControl, public std::enable_shared_from_this<ServerRunImpl> {
  public:
    explicit ServerRunImpl(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void cancel() override {
        if (cancelled_.exchange(true)) {
            return;
        }
        asio::post(executor_, [self = shared_from_this()] {
            self->signal_.emit(asio::cancellation_type::terminal);
        });
    }

    asio::cancellation_signal& signal() { return signal_; }
    bool cancelled() const { return cancelled_.load(); }

  private:
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<RunControl> start_server_run(bridge::SharedAppRef app,
                                             std::vector<std::int64_t> fds,
                                             const ServerConfig& config, py::PyRef shutdown_trigger,
                                             std::function<void(VoidResult)> on_done,
                                             DrainObserver on_drain) {
    auto& context = runtime::get().next_context();
    auto run = std::make_shared<ServerRunImpl>(context.get_executor());
    auto finish = [run, on_done = std::move(on_done)](std::exception_ptr error, VoidResult result) {
        if (run->cancelled()) {
            return;
        }
        if (error) {
            // Only cancellation unwinds a run by exception; anything else would be a fault
            // of ours, reported rather than swallowed.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                on_done(fail(IoError::custom(e.what())));
            }
            return;
        }
        on_done(std::move(result));
    };
    auto body = serve_from_fds(std::move(app), std::move(fds), config, std::move(shutdown_trigger),
                               std::move(on_drain));
    asio::co_spawn(context, std::move(body),
                   asio::bind_cancellation_slot(run->signal().slot(), std::move(finish)));
    return run;
}

}  // namespace velmor::server
