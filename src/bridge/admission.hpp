#pragma once
// The admission of one request or WebSocket session: a `limit_concurrency` permit (when
// the run has that limit) and the count toward `max_requests`. No Python here, so that
// the protocol engines can hold one; the limits it draws on live in bridge/shared_app.hpp.

#include <memory>
#include <optional>

#include "runtime/semaphore.hpp"

namespace velmor::bridge {

struct SharedApp;
struct RuntimeLimits;

// Dropping it (or release()) returns the permit and counts the request; the first release
// that brings the count to `max_requests` calls the retire trigger once, on the loop
// thread. Any thread.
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

    void release() {
        // Most runs have neither limit, and an admission is moved through several owners on
        // its way to the run, each of which releases it: keep the empty case inline.
        if (permit_ || limits_) {
            release_held();
        }
    }

  private:
    void release_held();

    std::optional<runtime::SemaphorePermit> permit_;
    std::shared_ptr<RuntimeLimits> limits_;
};

}  // namespace velmor::bridge
