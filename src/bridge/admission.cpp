#include "bridge/admission.hpp"

#include "bridge/shared_app.hpp"

namespace velmor::bridge {

std::optional<RequestAdmission> RequestAdmission::try_acquire(const SharedApp& app) {
    RequestAdmission admission;
    const auto& limits = app.limits;
    if (!limits) {
        return admission;
    }
    if (limits->semaphore) {
        auto permit = runtime::try_acquire(limits->semaphore);
        if (!permit) {
            return std::nullopt;
        }
        admission.permit_ = std::move(permit);
    }
    if (limits->max_requests != 0) {
        admission.limits_ = limits;
    }
    return admission;
}

void RequestAdmission::release_held() {
    permit_.reset();
    auto limits = std::move(limits_);
    if (!limits) {
        return;
    }
    std::uint64_t served = limits->served.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (served < limits->max_requests || limits->retired.exchange(true)) {
        return;
    }
    if (!limits->retire_trigger || !limits->locals) {
        return;
    }
    // The trigger is Python: call it on the loop thread. Its return value is dropped
    // unawaited and whatever it raises is discarded.
    limits->locals->post([limits] {
        py::PyRef result = py::PyRef::steal(PyObject_CallNoArgs(limits->retire_trigger.get()));
        if (!result) {
            PyErr_Clear();
            return;
        }
        // An async trigger gives a coroutine; close it so that dropping it unawaited does
        // not warn.
        if (PyCoro_CheckExact(result.get())) {
            py::PyRef closed =
                py::PyRef::steal(PyObject_CallMethod(result.get(), "close", nullptr));
            if (!closed) {
                PyErr_Clear();
            }
        }
    });
}

}  // namespace velmor::bridge
