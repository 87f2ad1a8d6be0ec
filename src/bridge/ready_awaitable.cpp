#include "bridge/ready_awaitable.hpp"

#include <utility>

#include "bridge/free_list.hpp"

namespace velmor::bridge {

namespace {

struct AwaitableObject {
    PyObject_HEAD PyObject* value;  // owned; null once taken, or when the outcome raises
    PyObject* exception;            // owned; null once taken, or when the outcome is a value
    bool must_yield;                // the first step yields to the loop (LoopTurnAwaitable)
};

PyTypeObject* g_ready_type = nullptr;
PyTypeObject* g_turn_type = nullptr;
FreeList g_ready_free_list(512);
// An application that sends on in a loop makes one per send: their memory is reused.
FreeList g_turn_free_list(64);

AwaitableObject* check(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (type != g_ready_type && type != g_turn_type) {
        PyErr_Format(PyExc_TypeError, "expected a ReadyAwaitable or LoopTurnAwaitable, got '%s'",
                     type->tp_name);
        return nullptr;
    }
    return reinterpret_cast<AwaitableObject*>(self);
}

// One step. A yield: `*out` is the value a task takes as a bare yield (None), and the
// result is PYGEN_NEXT. Otherwise the outcome: the value (PYGEN_RETURN), or the exception
// set (PYGEN_ERROR); once it was given (or dropped by close()), RuntimeError.
PySendResult step(AwaitableObject* self, PyObject** out) {
    if (self->must_yield) {
        self->must_yield = false;
        *out = Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    if (self->exception != nullptr) {
        py::restore_raised_exception(std::exchange(self->exception, nullptr));
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = std::exchange(self->value, nullptr);
    if (*out == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "awaitable was already awaited");
        return PYGEN_ERROR;
    }
    return PYGEN_RETURN;
}

PyObject* aw_self(PyObject* self) {
    if (check(self) == nullptr) {
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* aw_next(PyObject* self) {
    auto* aw = check(self);
    if (aw == nullptr) {
        return nullptr;
    }
    PyObject* out = nullptr;
    switch (step(aw, &out)) {
        case PYGEN_NEXT:
            return out;
        case PYGEN_RETURN:
            return py::raise_stop_iteration(out);
        case PYGEN_ERROR:
            break;
    }
    return nullptr;
}

PySendResult aw_am_send(PyObject* self, PyObject*, PyObject** result) {
    auto* aw = check(self);
    if (aw == nullptr) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return step(aw, result);
}

PyObject* aw_send(PyObject* self, PyObject*) {
    return aw_next(self);
}

PyObject* aw_close(PyObject* self, PyObject*) {
    auto* aw = check(self);
    if (aw == nullptr) {
        return nullptr;
    }
    aw->must_yield = false;
    Py_CLEAR(aw->value);
    Py_CLEAR(aw->exception);
    Py_RETURN_NONE;
}

void aw_dealloc(PyObject* self) {
    auto* aw = reinterpret_cast<AwaitableObject*>(self);
    Py_CLEAR(aw->value);
    Py_CLEAR(aw->exception);
    (Py_TYPE(self) == g_turn_type ? g_turn_free_list : g_ready_free_list).release(self);
}

PyMethodDef aw_methods[] = {
    {"send", aw_send, METH_O, "send($self, _value)\n--\n\n"},
    {"close", aw_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot aw_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(aw_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(aw_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(aw_next)},
    {Py_am_await, reinterpret_cast<void*>(aw_self)},
    {Py_am_send, reinterpret_cast<void*>(aw_am_send)},
    {Py_tp_methods, aw_methods},
    {0, nullptr},
};

PyType_Spec ready_spec = {
    "velmor._lib.ReadyAwaitable",
    sizeof(AwaitableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    aw_slots,
};

PyType_Spec turn_spec = {
    "velmor._lib.LoopTurnAwaitable",
    sizeof(AwaitableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    aw_slots,
};

// A new object of `type` with its outcome (both consumed; one of them null), or empty with
// an exception set.
py::PyRef make(PyTypeObject* type, FreeList& free_list, PyObject* value, PyObject* exception) {
    PyObject* obj = free_list.allocate(type);
    if (obj == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(exception);
        return {};
    }
    auto* aw = reinterpret_cast<AwaitableObject*>(obj);
    aw->value = value;
    aw->exception = exception;
    aw->must_yield = type == g_turn_type;
    return py::PyRef::steal(obj);
}

PyObject* value_or_none(py::PyRef value) {
    return value ? value.release_ref() : Py_NewRef(Py_None);
}

}  // namespace

bool init_ready_awaitable_types() {
    if (g_ready_type == nullptr) {
        g_ready_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ready_spec));
        if (g_ready_type == nullptr) {
            return false;
        }
    }
    if (g_turn_type == nullptr) {
        g_turn_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&turn_spec));
    }
    return g_turn_type != nullptr;
}

py::PyRef ready_awaitable(py::PyRef value) {
    return make(g_ready_type, g_ready_free_list, value_or_none(std::move(value)), nullptr);
}

py::PyRef value_after_loop_turn(py::PyRef value) {
    return make(g_turn_type, g_turn_free_list, value_or_none(std::move(value)), nullptr);
}

py::PyRef raise_after_loop_turn(py::PyRef exception) {
    if (!exception) {
        return {};
    }
    return make(g_turn_type, g_turn_free_list, nullptr, exception.release_ref());
}

std::size_t ready_awaitable_cached() {
    return g_ready_free_list.cached();
}

}  // namespace velmor::bridge
