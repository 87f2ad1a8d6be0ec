#pragma once
// The run-wide objects every connection and request of one serve_fds call shares: the
// application with its event loop and context, the optional limits (`limit_concurrency`
// permits, `max_requests` bookkeeping with the retire trigger) and the per-request
// admission ticket.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "py/asyncio_bridge.hpp"
#include "py/py_ref.hpp"
#include "runtime/semaphore.hpp"

namespace velmor::server {

struct RuntimeLimits {
    std::shared_ptr<runtime::Semaphore> semaphore;  // present when limit_concurrency > 0
    std::uint64_t max_requests = 0;                 // 0: nothing is counted
    std::atomic<std::uint64_t> served{0};
    py::PyRef retire_trigger;  // may be empty
    std::atomic<bool> retired{false};
    py::SharedTaskLocals locals;
};

struct SharedApp {
    py::PyRef app;
    py::SharedTaskLocals locals;
    std::shared_ptr<RuntimeLimits> limits;
};
using SharedAppRef = std::shared_ptr<const SharedApp>;

// One admitted request or WebSocket session. Dropping it returns the permit and counts the
// request; the first release that brings the count to `max_requests` calls the retire
// trigger once, on the loop thread.
class RequestAdmission {
public:
    RequestAdmission() = default;
    RequestAdmission(RequestAdmission&&) noexcept = default;
    RequestAdmission& operator=(RequestAdmission&& other) noexcept {
        if (this != &other) {
            release();
            permit_ = std::move(other.permit_);
            limits_ = std::move(other.limits_);
        }
        return *this;
    }
    ~RequestAdmission() { release(); }

    // An admission, or nullopt when no `limit_concurrency` permit is free (answer 503).
    static std::optional<RequestAdmission> try_acquire(const SharedApp& app);

    void release();

private:
    std::optional<runtime::SemaphorePermit> permit_;
    std::shared_ptr<RuntimeLimits> limits_;
};

}  // namespace velmor::server
