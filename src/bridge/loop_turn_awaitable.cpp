#include "bridge/loop_turn_awaitable.hpp"

#include <cstdint>

#include "bridge/free_list.hpp"

namespace velmor::bridge {

namespace {

enum class TurnState : std::uint8_t {
    Fresh,    // not stepped yet: the first step yields
    Yielded,  // the loop has had its turn: the next step gives the outcome
    Done,     // the outcome was given (or dropped by close())
};

struct LoopTurnObject {
    PyObject_HEAD PyObject* value;  // owned; null when the outcome is the exception
    PyObject* exception;            // owned; null when the outcome is the value
    TurnState state;
};

PyTypeObject* g_type = nullptr;
// An application that sends on in a loop makes one per send: their memory is reused.
FreeList g_free_list(64);

LoopTurnObject* check(PyObject* self) {
    if (g_type == nullptr || Py_TYPE(self) != g_type) {
        PyErr_Format(PyExc_TypeError, "expected a LoopTurnAwaitable, got '%s'",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<LoopTurnObject*>(self);
}

// One step. Yielded: `*yielded` is the value a task takes as a bare yield (None), and the
// result is PYGEN_NEXT. Otherwise the outcome: the value (PYGEN_RETURN), or the exception
// set (PYGEN_ERROR).
PySendResult step(LoopTurnObject* self, PyObject** out) {
    switch (self->state) {
        case TurnState::Fresh:
            self->state = TurnState::Yielded;
            *out = Py_NewRef(Py_None);
            return PYGEN_NEXT;
        case TurnState::Yielded:
            self->state = TurnState::Done;
            if (self->exception != nullptr) {
                PyObject* exception = self->exception;
                self->exception = nullptr;
                py::restore_raised_exception(exception);
                *out = nullptr;
                return PYGEN_ERROR;
            }
            *out = self->value;
            self->value = nullptr;
            return PYGEN_RETURN;
        case TurnState::Done:
            break;
    }
    PyErr_SetString(PyExc_RuntimeError, "awaitable was already awaited");
    *out = nullptr;
    return PYGEN_ERROR;
}

PyObject* lt_self(PyObject* self) {
    if (check(self) == nullptr) {
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* lt_next(PyObject* self) {
    auto* lt = check(self);
    if (lt == nullptr) {
        return nullptr;
    }
    PyObject* out = nullptr;
    switch (step(lt, &out)) {
        case PYGEN_NEXT:
            return out;
        case PYGEN_RETURN:
            return py::raise_stop_iteration(out);
        case PYGEN_ERROR:
            break;
    }
    return nullptr;
}

PySendResult lt_am_send(PyObject* self, PyObject*, PyObject** result) {
    auto* lt = check(self);
    if (lt == nullptr) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return step(lt, result);
}

PyObject* lt_send(PyObject* self, PyObject*) {
    return lt_next(self);
}

PyObject* lt_close(PyObject* self, PyObject*) {
    auto* lt = check(self);
    if (lt == nullptr) {
        return nullptr;
    }
    lt->state = TurnState::Done;
    Py_CLEAR(lt->value);
    Py_CLEAR(lt->exception);
    Py_RETURN_NONE;
}

void lt_dealloc(PyObject* self) {
    auto* lt = reinterpret_cast<LoopTurnObject*>(self);
    Py_CLEAR(lt->value);
    Py_CLEAR(lt->exception);
    g_free_list.release(self);
}

PyMethodDef lt_methods[] = {
    {"send", lt_send, METH_O, "send($self, _value)\n--\n\n"},
    {"close", lt_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lt_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(lt_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(lt_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(lt_next)},
    {Py_am_await, reinterpret_cast<void*>(lt_self)},
    {Py_am_send, reinterpret_cast<void*>(lt_am_send)},
    {Py_tp_methods, lt_methods},
    {0, nullptr},
};

PyType_Spec lt_spec = {
    "velmor._lib.LoopTurnAwaitable",
    sizeof(LoopTurnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lt_slots,
};

py::PyRef make(PyObject* value, PyObject* exception) {
    PyObject* obj = g_free_list.allocate(g_type);
    if (obj == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(exception);
        return {};
    }
    auto* lt = reinterpret_cast<LoopTurnObject*>(obj);
    lt->value = value;
    lt->exception = exception;
    lt->state = TurnState::Fresh;
    return py::PyRef::steal(obj);
}

}  // namespace

bool init_loop_turn_awaitable_type() {
    if (g_type != nullptr) {
        return true;
    }
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&lt_spec));
    return g_type != nullptr;
}

py::PyRef value_after_loop_turn(py::PyRef value) {
    return make(value ? value.release_ref() : Py_NewRef(Py_None), nullptr);
}

py::PyRef raise_after_loop_turn(py::PyRef exception) {
    if (!exception) {
        return {};
    }
    return make(nullptr, exception.release_ref());
}

}  // namespace velmor::bridge
