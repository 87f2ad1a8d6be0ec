#include "bridge/ready_awaitable.hpp"

#include "bridge/free_list.hpp"

namespace velmor::bridge {

namespace {

struct ReadyAwaitableObject {
    PyObject_HEAD PyObject* result;  // owned; null once taken
};

PyTypeObject* g_type = nullptr;
FreeList g_free_list(512);

ReadyAwaitableObject* check(PyObject* self) {
    if (g_type == nullptr || Py_TYPE(self) != g_type) {
        PyErr_Format(PyExc_TypeError, "expected a ReadyAwaitable, got '%s'",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<ReadyAwaitableObject*>(self);
}

PyObject* take(ReadyAwaitableObject* self) {
    PyObject* result = self->result;
    self->result = nullptr;
    if (result == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "awaitable was already awaited");
    }
    return result;
}

PyObject* ra_self(PyObject* self) {
    if (check(self) == nullptr) {
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* ra_next(PyObject* self) {
    auto* ra = check(self);
    if (ra == nullptr) {
        return nullptr;
    }
    PyObject* value = take(ra);
    return value == nullptr ? nullptr : py::raise_stop_iteration(value);
}

PySendResult ra_am_send(PyObject* self, PyObject*, PyObject** result) {
    auto* ra = check(self);
    if (ra == nullptr) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PyObject* value = take(ra);
    *result = value;
    return value == nullptr ? PYGEN_ERROR : PYGEN_RETURN;
}

PyObject* ra_send(PyObject* self, PyObject*) {
    return ra_next(self);
}

PyObject* ra_close(PyObject* self, PyObject*) {
    auto* ra = check(self);
    if (ra == nullptr) {
        return nullptr;
    }
    Py_CLEAR(ra->result);
    Py_RETURN_NONE;
}

void ra_dealloc(PyObject* self) {
    auto* ra = reinterpret_cast<ReadyAwaitableObject*>(self);
    Py_CLEAR(ra->result);
    g_free_list.release(self);
}

PyMethodDef ra_methods[] = {
    {"send", ra_send, METH_O, "send($self, _value)\n--\n\n"},
    {"close", ra_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ra_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ra_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(ra_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(ra_next)},
    {Py_am_await, reinterpret_cast<void*>(ra_self)},
    {Py_am_send, reinterpret_cast<void*>(ra_am_send)},
    {Py_tp_methods, ra_methods},
    {0, nullptr},
};

PyType_Spec ra_spec = {
    "velmor._lib.ReadyAwaitable",
    sizeof(ReadyAwaitableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    ra_slots,
};

}  // namespace

bool init_ready_awaitable_type() {
    if (g_type != nullptr) {
        return true;
    }
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ra_spec));
    return g_type != nullptr;
}

py::PyRef ready_awaitable(py::PyRef value) {
    PyObject* obj = g_free_list.allocate(g_type);
    if (obj == nullptr) {
        return {};
    }
    auto* ra = reinterpret_cast<ReadyAwaitableObject*>(obj);
    ra->result = value ? value.release_ref() : Py_NewRef(Py_None);
    return py::PyRef::steal(obj);
}

std::size_t ready_awaitable_cached() {
    return g_free_list.cached();
}

}  // namespace velmor::bridge
