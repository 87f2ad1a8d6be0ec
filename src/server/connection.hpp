#pragma once
// The task of one accepted connection: the PROXY header when required, protocol detection
// under `timeout_handshake`, then the HTTP/1.1 or HTTP/2 handler.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "bridge/shared_app.hpp"
#include "config/server_config.hpp"
#include "http/request_context.hpp"
#include "net/socket_io.hpp"
#include "proxy/connection_info.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::server {

// One accepted socket with what the accept loop learned about it.
template <class Socket>
struct AcceptedConnection {
    Socket socket;
    std::optional<SocketAddr> peer;           // TCP only
    std::optional<proxy::ServerAddr> server;  // the accepting side
};

// What a run's drain learns from its connections, for the host's log: the instant of the
// graceful deadline (set before the shutdown is published) and how many connections ended
// at or after it, that is were cut there. Touched once per connection, when it ends.
class DrainTally {
  public:
    using Clock = std::chrono::steady_clock;

    void set_deadline(Clock::time_point at) {
        deadline_.store(at.time_since_epoch().count(), std::memory_order_release);
    }
    void connection_ended() {
        auto deadline = deadline_.load(std::memory_order_acquire);
        if (deadline != kNone && Clock::now().time_since_epoch().count() >= deadline) {
            cut_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::size_t cut() const { return cut_.load(std::memory_order_relaxed); }

  private:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> deadline_{kNone};
    std::atomic<std::size_t> cut_{0};
};
using DrainTallyRef = std::shared_ptr<DrainTally>;

// The connection task: one accepted connection for its whole life, through the handshake
// and the protocol it speaks; it handles every failure itself and never reports one.
// `tally` may be empty (nobody asked for the drain's counts).
template <ProxyProtocolMode P, bool Http1, class Socket>
asio::awaitable<void> serve_accepted_connection(AcceptedConnection<Socket> accepted,
                                                bridge::SharedAppRef app,
                                                const ServerConfig* config,
                                                ShutdownReceiver shutdown, DrainTallyRef tally);

}  // namespace velmor::server
