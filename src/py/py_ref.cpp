#include "py/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/home_pool.hpp"
#include "common/send_backlog.hpp"
#include "py/loop_inbox.hpp"

namespace velmor::py {

namespace {

std::mutex g_deferred_lock;
std::vector<PyObject*> g_deferred;
// The storage of the last drained batch, handed back for the network threads to fill:
// grown on a network thread, it would otherwise be freed on the loop thread every time.
std::vector<PyObject*> g_deferred_spare;
// Whether g_deferred may hold something: the loop thread drains on every receive()/send(),
// and nearly always finds nothing, so it looks here before taking the lock.
std::atomic<bool> g_deferred_pending{false};

}  // namespace

namespace detail {
constinit thread_local bool t_attached = false;
}  // namespace detail

// Whether this thread may touch Python objects. Network and blocking-pool threads never
// get a thread state, so they always defer; the loop thread runs our code with the
// interpreter lock held. (Unlike PyGILState_Check, this cannot be switched off by
// sub-interpreters.)
static bool holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;  // thread-local from 3.12 on
#else
    // 3.11's "current thread state" is process-wide (whoever holds the lock), so ask for
    // this thread's own state instead. That lookup is a thread-specific-data call; a thread
    // that has a state keeps it for its whole life (no thread of ours drops one), so a yes
    // is remembered (release() then decrements inline). A no is not: it costs the lookup
    // only on threads that defer anyway.
    if (PyGILState_GetThisThreadState() == nullptr) {
        return false;
    }
    detail::t_attached = true;
    return true;
#endif
}

void detail::release_checked(PyObject* obj) {
    if (holds_interpreter()) {
        Py_DECREF(obj);
        return;
    }
    bool was_empty;
    {
        std::lock_guard lock(g_deferred_lock);
        was_empty = g_deferred.empty();
        g_deferred.push_back(obj);
        g_deferred_pending.store(true, std::memory_order_release);
    }
    if (was_empty) {
        // Make some loop drain soon, so released memory does not wait for the next request.
        LoopInbox::wake_any();
    }
}

void drain_deferred_releases() {
    if (!g_deferred_pending.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(g_deferred_lock);
        g_deferred_pending.store(false, std::memory_order_relaxed);
        if (g_deferred.empty()) {
            return;
        }
        batch.swap(g_deferred);
        g_deferred.swap(g_deferred_spare);
    }
    for (PyObject* obj : batch) {
        Py_DECREF(obj);
    }
    batch.clear();
    std::lock_guard lock(g_deferred_lock);
    if (g_deferred_spare.capacity() < batch.capacity()) {
        g_deferred_spare.swap(batch);
    }
}

// The owners' count blocks are made on the loop thread and usually dropped by a network
// thread (after writing the bytes they keep alive), so they come from the home pool.
std::shared_ptr<const void> shared_owner(PyRef obj) {
    PyObject* raw = obj.release_ref();
    return std::shared_ptr<const void>(
        raw, [](const void* p) { release(static_cast<PyObject*>(const_cast<void*>(p))); },
        HomeAllocator<char>{});
}

namespace {

// The Python object and the charge of what it carries, in one block: the charge goes first
// (its backlog may wake a sender), then the object, through the deferred releases.
struct SlottedPyOwner : ChargeSlot {
    explicit SlottedPyOwner(PyObject* o) : obj(o) {}
    SlottedPyOwner(const SlottedPyOwner&) = delete;
    SlottedPyOwner& operator=(const SlottedPyOwner&) = delete;
    ~SlottedPyOwner() { release(obj); }
    PyObject* obj;  // owned
};

}  // namespace

SlottedOwner shared_owner_with_slot(PyRef obj) {
    auto owner =
        std::allocate_shared<SlottedPyOwner>(HomeAllocator<SlottedPyOwner>{}, obj.release_ref());
    ChargeSlot* slot = owner.get();
    return {std::move(owner), slot};
}

std::shared_ptr<void> shared_owner_mut(PyRef obj) {
    PyObject* raw = obj.release_ref();
    return std::shared_ptr<void>(
        raw, [](void* p) { release(static_cast<PyObject*>(p)); }, HomeAllocator<char>{});
}

PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void restore_raised_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyObject* traceback = PyException_GetTraceback(exc);
    PyErr_Restore(type, exc, traceback);
#endif
}

PyRef fetch_exception() {
    PyObject* exc = take_raised_exception();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exc = take_raised_exception();
    }
    return PyRef::steal(exc);
}

PyObject* raise_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // Wrapped in an instance so that a tuple or an exception value arrives unchanged.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

void raise_type_mismatch(PyObject* value, const char* expected) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    PyObject* name = PyType_GetQualName(Py_TYPE(value));
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
    Py_XDECREF(name);
}

std::string describe_exception(PyObject* exc) {
    std::string out;
    PyObject* qualname = PyType_GetQualName(Py_TYPE(exc));
    if (qualname != nullptr) {
        const char* text = PyUnicode_AsUTF8(qualname);
        if (text != nullptr) {
            out = text;
        }
        Py_DECREF(qualname);
    }
    PyErr_Clear();
    out += ": ";
    PyObject* str = PyObject_Str(exc);
    const char* text = str != nullptr ? PyUnicode_AsUTF8(str) : nullptr;
    if (text != nullptr) {
        out += text;
    } else {
        out += "<exception str() failed>";
    }
    Py_XDECREF(str);
    PyErr_Clear();
    return out;
}

}  // namespace velmor::py
