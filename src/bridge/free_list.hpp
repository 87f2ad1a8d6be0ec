#pragma once
// Recycling of the bridge's Python objects. Every request creates a receive and a send
// callable and usually two or three ready awaitables; their memory is kept on a small
// per-class stack instead of going back to the allocator.
//
// The classes are heap types without garbage-collection support (they hold no Python
// references that could form cycles), so an object's memory is plain PyObject_Malloc memory.
//
// A stack is touched only while attached to the interpreter (allocating a Python object,
// or its dealloc). With the interpreter lock that already serialises every user, so the
// stack takes a lock of its own only in a build without it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace velmor::bridge {

// Stands in for the stack's mutex where the interpreter lock serialises its users.
struct InterpreterSerialised {
    void lock() {}
    void unlock() {}
};

class FreeList {
  public:
    explicit FreeList(std::size_t capacity) : capacity_(capacity) { stack_.reserve(capacity); }

    // A new object of exactly `type` with a reference count of 1 and its fields
    // uninitialised, or nullptr with MemoryError set.
    PyObject* allocate(PyTypeObject* type) {
        void* memory = nullptr;
        {
            std::lock_guard lock(lock_);
            if (!stack_.empty()) {
                memory = stack_.back();
                stack_.pop_back();
            }
        }
        if (memory == nullptr) {
            memory = PyObject_Malloc(static_cast<std::size_t>(type->tp_basicsize));
            if (memory == nullptr) {
                PyErr_NoMemory();
                return nullptr;
            }
        }
        // Sets the type (taking a reference to the heap type) and a reference count of 1.
        return PyObject_Init(static_cast<PyObject*>(memory), type);
    }

    // Releases an object whose fields were already cleared: keeps its memory when there is
    // room, and drops the reference to its heap type either way.
    void release(PyObject* obj) {
        PyTypeObject* type = Py_TYPE(obj);
        bool kept = false;
        {
            std::lock_guard lock(lock_);
            if (stack_.size() < capacity_) {
                stack_.push_back(obj);
                kept = true;
            }
        }
        if (!kept) {
            PyObject_Free(obj);
        }
        Py_DECREF(type);
    }

    std::size_t cached() {
        std::lock_guard lock(lock_);
        return stack_.size();
    }

  private:
#ifdef Py_GIL_DISABLED
    std::mutex lock_;
#else
    InterpreterSerialised lock_;
#endif
    std::vector<void*> stack_;
    std::size_t capacity_;
};

}  // namespace velmor::bridge
