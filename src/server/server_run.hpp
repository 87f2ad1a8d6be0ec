#pragma once
// One server run: the task serve_fds starts. It turns the inherited descriptors into
// listeners, accepts connections round-robin onto the runtime's threads, waits for the
// shutdown trigger, closes the listeners, publishes the shutdown state and drains the
// connections (each HTTP/1.1 connection for at most `timeout_graceful_shutdown`).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bridge/shared_app.hpp"
#include "common/error.hpp"
#include "config/server_config.hpp"
#include "py/py_ref.hpp"

namespace velmor::server {

// Handle of a started run, used by the Python side to cancel it.
class RunControl {
  public:
    virtual ~RunControl() = default;
    // Drops the run at once: connection tasks are aborted, no shutdown state is published,
    // the listeners are closed, and the completion callback is not called. Any thread.
    virtual void cancel() = 0;
};

// What a run tells its host about its drain, for the host's log: never per request, at most
// twice per run, on a runtime thread (the second only when a connection was cut).
enum class DrainEvent : std::uint8_t {
    Began,           // the run stopped accepting and told its connections; the count is
                     // the connections then open
    DeadlinePassed,  // the drain ended; the count is the connections it cut at the deadline
};
using DrainObserver = std::function<void(DrainEvent, std::size_t)>;

// Starts a run on the runtime. `on_done` is called once, on a runtime thread, with the
// run's outcome unless the run was cancelled first. `shutdown_trigger` is the Python
// awaitable whose completion stops the server. `on_drain` (may be empty) hears of the drain.
std::shared_ptr<RunControl> start_server_run(bridge::SharedAppRef app,
                                             std::vector<std::int64_t> fds,
                                             const ServerConfig& config, py::PyRef shutdown_trigger,
                                             std::function<void(VoidResult)> on_done,
                                             DrainObserver on_drain = {});

}  // namespace velmor::server
