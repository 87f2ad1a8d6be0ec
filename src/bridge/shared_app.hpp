#pragma once
// The run-wide objects every connection and request of one serve_fds call shares: the
// application with its event loop and context, and the optional limits (`limit_concurrency`
// permits, `max_requests` bookkeeping with the retire trigger) that admissions
// (bridge/admission.hpp) draw on.

#include <atomic>
#include <cstdint>
#include <memory>

#include "bridge/admission.hpp"
#include "py/asyncio_bridge.hpp"
#include "py/py_ref.hpp"
#include "runtime/semaphore.hpp"

namespace velmor::bridge {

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

}  // namespace velmor::bridge
