#include "bridge/app_coroutine.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "py/asyncio_bridge.hpp"
#include "py/dict_helpers.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

struct AppCoroutineObject {
    PyObject_HEAD PyObject* inner;  // owned: the application's awaitable (coroutine or iterator)
    // Constructed in place (no allocation of its own); empty once called. Destroyed in
    // dealloc: PyObject_GC_New runs no C++ constructor or destructor.
    AppOutcome on_done;
};

PyTypeObject* g_type = nullptr;

AppCoroutineObject* as_app(PyObject* self) {
    return reinterpret_cast<AppCoroutineObject*>(self);
}

void report(AppCoroutineObject* self, VoidResult outcome) {
    if (!self->on_done) {
        return;
    }
    AppOutcome fn = std::exchange(self->on_done, nullptr);
    fn(std::move(outcome));
}

// The inner awaitable raised (the exception is pending). Reports it; an Exception is then
// absorbed (the task ends normally), any other BaseException goes on to the task.
PySendResult finish_with_error(AppCoroutineObject* self, PyObject** result) {
    PyObject* exc = py::take_raised_exception();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exc = py::take_raised_exception();
    }
    const bool absorbed = PyErr_GivenExceptionMatches(exc, PyExc_Exception) != 0;
    report(self, fail(py::python_error(PyRef::borrow(exc))));
    if (absorbed) {
        Py_DECREF(exc);
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    py::restore_raised_exception(exc);
    *result = nullptr;
    return PYGEN_ERROR;
}

PySendResult app_am_send(PyObject* self_obj, PyObject* arg, PyObject** result) {
    auto* self = as_app(self_obj);
    if (self->inner == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PySendResult status = PyIter_Send(self->inner, arg, result);
    switch (status) {
        case PYGEN_NEXT:
            return PYGEN_NEXT;
        case PYGEN_RETURN:
            Py_CLEAR(self->inner);
            report(self, VoidResult{});
            return PYGEN_RETURN;
        case PYGEN_ERROR:
            Py_CLEAR(self->inner);
            return finish_with_error(self, result);
    }
    return status;
}

// The method forms of a coroutine, for callers that do not use am_send.
PyObject* result_to_method(PySendResult status, PyObject* value) {
    switch (status) {
        case PYGEN_NEXT:
            return value;
        case PYGEN_RETURN:
            return py::raise_stop_iteration(value);
        case PYGEN_ERROR:
            return nullptr;
    }
    return nullptr;
}

PyObject* app_send(PyObject* self, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult status = app_am_send(self, arg, &value);
    return result_to_method(status, value);
}

PyObject* app_throw(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = as_app(self_obj);
    if (self->inner == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    PyRef method = PyRef::steal(PyObject_GetAttrString(self->inner, "throw"));
    if (!method) {
        return nullptr;
    }
    PyObject* yielded =
        PyObject_Vectorcall(method.get(), args, static_cast<size_t>(nargs), nullptr);
    if (yielded != nullptr) {
        return yielded;
    }
    Py_CLEAR(self->inner);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // The coroutine returned. Reporting runs native code that may call into Python, so
        // the StopIteration is set aside meanwhile, then goes on to the task.
        PyObject* stop = py::take_raised_exception();
        report(self, VoidResult{});
        py::restore_raised_exception(stop);
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult status = finish_with_error(self, &value);
    return result_to_method(status, value);
}

PyObject* app_close(PyObject* self_obj, PyObject*) {
    auto* self = as_app(self_obj);
    if (self->inner != nullptr) {
        PyRef closed = PyRef::steal(PyObject_CallMethod(self->inner, "close", nullptr));
        Py_CLEAR(self->inner);
        if (!closed) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* app_await(PyObject* self) {
    return Py_NewRef(self);
}

PyObject* app_next(PyObject* self) {
    return app_send(self, Py_None);
}

int app_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_app(self)->inner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int app_clear(PyObject* self) {
    Py_CLEAR(as_app(self)->inner);
    return 0;
}

void app_dealloc(PyObject* self_obj) {
    auto* self = as_app(self_obj);
    PyTypeObject* type = Py_TYPE(self_obj);
    PyObject_GC_UnTrack(self_obj);
    if (self->on_done) {
        // Dropped unfinished (its loop closed, say): the request must not wait for ever.
        PyObject* saved = py::take_raised_exception();
        PyRef exc = PyRef::steal(PyObject_CallFunction(
            PyExc_RuntimeError, "s", "ASGI application coroutine was dropped before it finished"));
        if (exc) {
            report(self, fail(py::python_error(std::move(exc))));
        } else {
            PyErr_Clear();
            report(self, fail(IoError::custom("ASGI application coroutine was dropped")));
        }
        if (saved != nullptr) {
            py::restore_raised_exception(saved);
        }
    }
    Py_CLEAR(self->inner);
    self->on_done.~AppOutcome();
    type->tp_free(self_obj);
    Py_DECREF(type);
}

PyMethodDef app_methods[] = {
    {"send", app_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(app_throw)), METH_FASTCALL,
     nullptr},
    {"close", app_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot app_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(app_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(app_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(app_clear)},
    {Py_am_await, reinterpret_cast<void*>(app_await)},
    {Py_am_send, reinterpret_cast<void*>(app_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(app_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(app_next)},
    {Py_tp_methods, app_methods},
    {0, nullptr},
};

PyType_Spec app_spec = {
    "velmor._lib.AppCoroutine",
    sizeof(AppCoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    app_slots,
};

}  // namespace

bool init_app_coroutine_type() {
    if (g_type != nullptr) {
        return true;
    }
    PyRef type = PyRef::steal(PyType_FromSpec(&app_spec));
    if (!type) {
        return false;
    }
    // asyncio accepts as a task's coroutine what collections.abc.Coroutine recognises.
    PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) {
        return false;
    }
    PyRef coroutine_abc = PyRef::steal(PyObject_GetAttrString(abc.get(), "Coroutine"));
    if (!coroutine_abc) {
        return false;
    }
    PyRef registered =
        PyRef::steal(PyObject_CallMethod(coroutine_abc.get(), "register", "O", type.get()));
    if (!registered) {
        return false;
    }
    g_type = reinterpret_cast<PyTypeObject*>(type.release_ref());
    return true;
}

PyRef wrap_app_coroutine(PyRef coro, AppOutcome on_done) {
    PyObject* inner = coro.release_ref();
    if (!PyCoro_CheckExact(inner)) {
        // Any other awaitable: drive the iterator its __await__ gives.
        PyTypeObject* t = Py_TYPE(inner);
        unaryfunc await = t->tp_as_async != nullptr ? t->tp_as_async->am_await : nullptr;
        if (await == nullptr) {
            PyErr_Format(PyExc_TypeError, "ASGI application returned a non-awaitable '%s'",
                         t->tp_name);
            Py_DECREF(inner);
            return {};
        }
        PyObject* iterator = await(inner);
        Py_DECREF(inner);
        if (iterator == nullptr) {
            return {};
        }
        inner = iterator;
    }
    auto* self = PyObject_GC_New(AppCoroutineObject, g_type);
    if (self == nullptr) {
        Py_DECREF(inner);
        return {};
    }
    self->inner = inner;
    new (&self->on_done) AppOutcome(std::move(on_done));
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return PyRef::steal(reinterpret_cast<PyObject*>(self));
}

namespace {

py::StaticPyKey k_create_task("create_task");
py::StaticPyKey k_get_task_factory("get_task_factory");
py::StaticPyKey k_context("context");
py::StaticPyKey k_loop("loop");
py::StaticPyKey k_name("name");

// asyncio.Task and the keyword names of the two ways a task is made; made once per process.
struct TaskMaking {
    PyObject* task_type = nullptr;
    PyObject* direct_kwnames = nullptr;       // ("loop", "name")
    PyObject* create_task_kwnames = nullptr;  // ("context",)
};

const TaskMaking* task_making() {
    static TaskMaking made;
    if (made.task_type != nullptr) {
        return &made;
    }
    PyObject* loop = k_loop.key();
    PyObject* name = k_name.key();
    PyObject* context = k_context.key();
    if (loop == nullptr || name == nullptr || context == nullptr) {
        return nullptr;
    }
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) {
        return nullptr;
    }
    PyRef task_type = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "Task"));
    PyRef direct = PyRef::steal(PyTuple_Pack(2, loop, name));
    PyRef create = PyRef::steal(PyTuple_Pack(1, context));
    if (!task_type || !direct || !create) {
        return nullptr;
    }
    made.direct_kwnames = direct.release_ref();
    made.create_task_kwnames = create.release_ref();
    made.task_type = task_type.release_ref();
    return &made;
}

// A task name unique in this process, made without PyUnicode_FromFormat: asyncio's own
// default name ("Task-" and a counter) is formatted through it, and that formatting alone
// cost about as much as building the request's scope.
PyRef next_task_name() {
    static std::uint64_t counter = 0;
    char text[32] = "asgi-app-";
    constexpr std::size_t prefix = sizeof("asgi-app-") - 1;
    auto [end, ec] = std::to_chars(text + prefix, text + sizeof text, ++counter);
    // The text is ASCII: filled in directly, without the UTF-8 decoder's checks.
    const auto length = static_cast<Py_ssize_t>(end - text);
    PyRef name = PyRef::steal(PyUnicode_New(length, 127));
    if (name) {
        std::memcpy(PyUnicode_1BYTE_DATA(name.get()), text, static_cast<std::size_t>(length));
    }
    return name;
}

// The task running `coro` in `context`, made while `context` is the current one:
// asyncio.Task itself (named as above) while the loop has no task factory, else whatever
// the loop's create_task makes. asyncio.Task takes a copy of the current context by
// itself, so the context is not passed. The loop is: left to find it, asyncio.Task asks for
// the running loop, which checks the process id with a getpid() system call every time.
PyRef make_task(PyObject* loop, PyObject* coro, PyObject* context) {
    const TaskMaking* making = task_making();
    PyObject* get_factory = k_get_task_factory.key();
    PyObject* create_task = k_create_task.key();
    if (making == nullptr || get_factory == nullptr || create_task == nullptr) {
        return {};
    }
    PyObject* self_arg[] = {loop};
    PyRef factory = PyRef::steal(PyObject_VectorcallMethod(
        get_factory, self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!factory) {
        return {};
    }
    if (factory.get() == Py_None) {
        PyRef name = next_task_name();
        if (!name) {
            return {};
        }
        PyObject* args[] = {coro, loop, name.get()};
        return PyRef::steal(
            PyObject_Vectorcall(making->task_type, args, 1, making->direct_kwnames));
    }
    PyObject* call_args[] = {loop, coro, context};
    return PyRef::steal(PyObject_VectorcallMethod(
        create_task, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, making->create_task_kwnames));
}

}  // namespace

PyRef call_app(PyObject* app, PyObject* loop, PyObject* context, PyObject* scope, PyObject* receive,
               PyObject* send, AppOutcome on_done) {
    if (PyContext_Enter(context) < 0) {
        return {};
    }
    PyObject* args[] = {scope, receive, send};
    PyRef coro = PyRef::steal(PyObject_Vectorcall(app, args, 3, nullptr));
    PyRef task;
    if (coro) {
        PyRef wrapped = wrap_app_coroutine(std::move(coro), std::move(on_done));
        if (wrapped) {
            task = make_task(loop, wrapped.get(), context);
        }
    }
    if (PyContext_Exit(context) < 0) {
        // Only native code can leave another context current; a task made meanwhile must
        // not run an application whose start is reported failed.
        if (task) {
            PyObject* error = py::take_raised_exception();
            PyRef cancelled = PyRef::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
            PyErr_Clear();
            py::restore_raised_exception(error);
        }
        return {};
    }
    return task;
}

}  // namespace velmor::bridge
