#pragma once
// The classes of the `receive` and `send` callables: a vectorcall object holding one
// native payload (the request's or session's shared state), recycled through a free list.
// Loop thread, interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <new>
#include <utility>

#include "bridge/free_list.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

template <class Payload>
struct NativeCallable {
    PyObject_HEAD vectorcallfunc vectorcall;
    Payload payload;
};

// One class per (payload, free list). `init` creates it once, named `qualified_name` (a
// string that lives as long as the process: the class keeps the pointer).
template <class Payload, FreeList* List>
class NativeCallableType {
  public:
    using Object = NativeCallable<Payload>;

    static bool init(const char* qualified_name) {
        if (type_ != nullptr) {
            return true;
        }
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(Object, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_members, members},
            {0, nullptr},
        };
        static PyType_Spec callable_type = {
            qualified_name, sizeof(Object), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots};
        type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&callable_type));
        return type_ != nullptr;
    }

    // A new object calling `call` with `payload`; empty with an exception set on failure.
    static py::PyRef make(vectorcallfunc call, Payload payload) {
        PyObject* obj = List->allocate(type_);
        if (obj == nullptr) {
            return {};
        }
        auto* c = reinterpret_cast<Object*>(obj);
        c->vectorcall = call;
        new (&c->payload) Payload(std::move(payload));
        return py::PyRef::steal(obj);
    }

    static const Payload& payload_of(PyObject* self) {
        return reinterpret_cast<Object*>(self)->payload;
    }

  private:
    static void dealloc(PyObject* self) {
        reinterpret_cast<Object*>(self)->payload.~Payload();
        List->release(self);
    }

    static inline PyTypeObject* type_ = nullptr;
};

// The one argument of send(message), given by position or by keyword; nullptr with a
// TypeError otherwise. Borrowed.
inline PyObject* send_message_argument(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs == 1 && nkw == 0) {
        return args[0];
    }
    if (nargs == 0 && nkw == 1 &&
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "message") == 0) {
        return args[0];
    }
    PyErr_SetString(PyExc_TypeError, "send() takes exactly one argument 'message'");
    return nullptr;
}

}  // namespace velmor::bridge
