#pragma once
// Owned Python references and their release from threads that do not hold the interpreter.
//
// Network threads never call into Python. A native object that may be destroyed on a
// network thread therefore never releases a Python reference directly: `PyRef`'s
// destructor releases at once when this thread holds the interpreter lock and otherwise
// queues the object, and the queue is drained on the event-loop thread (by the loop inbox)
// and at every entry from Python into the module.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <utility>

namespace velmor {
class ChargeSlot;  // common/send_backlog.hpp
}  // namespace velmor

namespace velmor::py {

namespace detail {
// Whether this thread is known to hold a Python thread state, learnt by release_checked().
// Initial-exec: a thread-pointer-relative load rather than a call to __tls_get_addr, which
// a general thread-local of a loaded module costs on each of the ~20 releases of a request.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool t_attached;
// Releases `obj` now when this thread may touch Python objects, else queues it.
void release_checked(PyObject* obj);
}  // namespace detail

// Releases `obj` now when the interpreter lock is held by this thread, else later.
inline void release(PyObject* obj) {
    if (obj == nullptr) {
        return;
    }
    if (detail::t_attached) {
        Py_DECREF(obj);
        return;
    }
    detail::release_checked(obj);
}
// Releases every queued object; requires the interpreter lock.
void drain_deferred_releases();

// A move-only owned reference. A raw PyObject* elsewhere is borrowed and says so.
class PyRef {
  public:
    PyRef() = default;
    // Takes ownership of a new reference (nullptr allowed).
    static PyRef steal(PyObject* obj) { return PyRef(obj); }
    // Takes a new reference to a borrowed object; requires the interpreter lock.
    static PyRef borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~PyRef() { reset(); }

    void reset() {
        if (obj_ != nullptr) {
            release(std::exchange(obj_, nullptr));
        }
    }
    PyObject* get() const { return obj_; }
    PyObject* release_ref() { return std::exchange(obj_, nullptr); }
    // A new reference for handing to the C API; requires the interpreter lock.
    PyObject* new_ref() const {
        Py_XINCREF(obj_);
        return obj_;
    }
    // Another owned reference to the same object; requires the interpreter lock.
    PyRef clone() const { return borrow(obj_); }
    explicit operator bool() const { return obj_ != nullptr; }

  private:
    explicit PyRef(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A shared owner of a Python object usable as a type-erased keep-alive (payload views,
// carried exceptions) by code that knows nothing of Python. Requires the interpreter lock
// to create; may be dropped anywhere.
std::shared_ptr<const void> shared_owner(PyRef obj);
std::shared_ptr<void> shared_owner_mut(PyRef obj);
// shared_owner with a charge slot in the same block, for a payload that may be charged to
// a send backlog (PayloadBytes::external).
struct SlottedOwner {
    std::shared_ptr<const void> owner;
    ChargeSlot* slot;
};
SlottedOwner shared_owner_with_slot(PyRef obj);

// The pending exception as one normalized object (cleared), or nullptr.
PyObject* take_raised_exception();
// Makes `exc` (a new reference, consumed) the pending exception.
void restore_raised_exception(PyObject* exc);
// The pending exception (fetched and cleared), or SystemError "attempted to fetch exception
// but none was set" when there is none. Requires the interpreter lock.
PyRef fetch_exception();
// Raises StopIteration carrying `value` (a new reference, consumed), as a generator's
// return does, and returns nullptr.
PyObject* raise_stop_iteration(PyObject* value);

// Sets TypeError "'{type}' object is not an instance of '{expected}'" (or "'None' is not an
// instance of '{expected}'"), the wording of every value conversion.
void raise_type_mismatch(PyObject* value, const char* expected);

// "QualifiedName: str(exc)", or "QualifiedName: <exception str() failed>".
std::string describe_exception(PyObject* exc);

}  // namespace velmor::py
