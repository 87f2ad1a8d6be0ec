#include "py/loop_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "py/py_ref.hpp"

namespace velmor::py {

namespace {

// loop -> capsule(shared_ptr<LoopInbox>), weakly keyed so a collected loop takes its inbox
// registration with it. Created on first use, kept for the life of the process.
PyObject* g_registry = nullptr;

std::mutex g_any_lock;
std::weak_ptr<LoopInbox> g_any;

const char* const kCapsuleName = "velmor.LoopInbox";

void destroy_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyMethodDef g_flush_def = {
    "velmor_inbox_flush",
    nullptr,
    METH_NOARGS,
    nullptr,
};

PyMethodDef g_drain_def = {
    "velmor_inbox_drain",
    nullptr,  // filled in below (the callback is a private static member)
    METH_NOARGS,
    nullptr,
};

}  // namespace

std::shared_ptr<LoopInbox> LoopInbox::for_loop(PyObject* loop) {
    if (g_registry == nullptr) {
        PyRef weakref_module = PyRef::steal(PyImport_ImportModule("weakref"));
        if (!weakref_module) {
            return nullptr;
        }
        PyObject* dict = PyObject_CallMethod(weakref_module.get(), "WeakKeyDictionary", nullptr);
        if (dict == nullptr) {
            return nullptr;
        }
        g_registry = dict;
    }
    PyRef existing = PyRef::steal(PyObject_GetItem(g_registry, loop));
    if (existing) {
        auto* holder = static_cast<std::shared_ptr<LoopInbox>*>(
            PyCapsule_GetPointer(existing.get(), kCapsuleName));
        return holder != nullptr ? *holder : nullptr;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        return nullptr;
    }
    PyErr_Clear();

    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    std::shared_ptr<LoopInbox> inbox(new LoopInbox(fd));
    PyRef capsule = PyRef::steal(
        PyCapsule_New(new std::shared_ptr<LoopInbox>(inbox), kCapsuleName, destroy_capsule));
    if (!capsule) {
        return nullptr;
    }
    g_drain_def.ml_meth = reinterpret_cast<PyCFunction>(&LoopInbox::drain_callback);
    g_flush_def.ml_meth = reinterpret_cast<PyCFunction>(&LoopInbox::flush_callback);
    PyRef callback = PyRef::steal(PyCFunction_New(&g_drain_def, capsule.get()));
    // The flusher holds the capsule too; it lives as long as the inbox (never released
    // while the loop may still call it).
    inbox->flusher_ = PyCFunction_New(&g_flush_def, capsule.get());
    inbox->loop_ = loop;
    if (inbox->flusher_ == nullptr) {
        return nullptr;
    }
    PyRef fd_obj = PyRef::steal(PyLong_FromLong(fd));
    if (!callback || !fd_obj) {
        return nullptr;
    }
    PyRef added =
        PyRef::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd_obj.get(), callback.get()));
    if (!added) {
        return nullptr;
    }
    if (PyObject_SetItem(g_registry, loop, capsule.get()) < 0) {
        PyRef removed = PyRef::steal(PyObject_CallMethod(loop, "remove_reader", "O", fd_obj.get()));
        return nullptr;
    }
    {
        std::lock_guard lock(g_any_lock);
        g_any = inbox;
    }
    return inbox;
}

LoopInbox::~LoopInbox() {
    ::close(eventfd_);
}

void LoopInbox::defer_to_end_of_iteration(Task fn) {
    bool first = deferred_.empty();
    deferred_.push_back(std::move(fn));
    if (!first) {
        return;
    }
    static PyObject* call_soon = PyUnicode_InternFromString("call_soon");
    PyRef handle = PyRef::steal(
        call_soon != nullptr ? PyObject_CallMethodOneArg(loop_, call_soon, flusher_) : nullptr);
    if (!handle) {
        // The loop refused (closing): run what is pending now rather than never.
        PyErr_Clear();
        flush_deferred();
    }
}

PyObject* LoopInbox::flush_callback(PyObject* capsule, PyObject*) {
    auto* holder =
        static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (holder == nullptr) {
        return nullptr;
    }
    std::shared_ptr<LoopInbox> inbox = *holder;
    inbox->flush_deferred();
    Py_RETURN_NONE;
}

void LoopInbox::flush_deferred() {
    std::vector<Task> batch;
    batch.swap(deferred_spare_);
    batch.swap(deferred_);
    for (auto& task : batch) {
        task();
    }
    batch.clear();
    deferred_spare_.swap(batch);
}

void LoopInbox::signal() {
    std::uint64_t one = 1;
    // The counter cannot overflow in practice; EAGAIN would only mean it is already set.
    [[maybe_unused]] auto n = ::write(eventfd_, &one, sizeof one);
}

void LoopInbox::post(Task task) {
    bool was_empty;
    {
        std::lock_guard lock(lock_);
        was_empty = queue_.empty();
        queue_.push_back(std::move(task));
    }
    if (was_empty) {
        signal();
    }
}

void LoopInbox::wake_any() {
    std::shared_ptr<LoopInbox> inbox;
    {
        std::lock_guard lock(g_any_lock);
        inbox = g_any.lock();
    }
    if (inbox) {
        inbox->signal();
    }
}

PyObject* LoopInbox::drain_callback(PyObject* capsule, PyObject*) {
    auto* holder =
        static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (holder == nullptr) {
        return nullptr;
    }
    std::shared_ptr<LoopInbox> inbox = *holder;
    inbox->drain();
    Py_RETURN_NONE;
}

void LoopInbox::drain() {
    // Read the eventfd before taking the batch: a task pushed after the swap then finds the
    // queue empty and signals again, so its wake-up is never lost.
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(eventfd_, &count, sizeof count);
    std::vector<Task> batch;
    {
        std::lock_guard lock(lock_);
        batch.swap(spare_);
        batch.swap(queue_);
    }
    if (!batch.empty()) {
        wakeups_.fetch_add(1, std::memory_order_relaxed);
        tasks_run_.fetch_add(batch.size(), std::memory_order_relaxed);
    }
    for (auto& task : batch) {
        task();
        if (PyErr_Occurred()) {
            PyErr_WriteUnraisable(nullptr);
        }
    }
    batch.clear();
    {
        std::lock_guard lock(lock_);
        if (spare_.capacity() < batch.capacity()) {
            spare_.swap(batch);
        }
    }
    drain_deferred_releases();
}

}  // namespace velmor::py
