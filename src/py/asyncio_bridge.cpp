/*
 * Lets native code work with asyncio: it captures the running loop, wraps native functions as
 * Python callables, creates and completes futures, and converts errors in both directions.
 * Asyncio's objects and the callable's type are created on first use and kept in globals that
 * later calls share. Functions that return a reference, pointer or bool mostly leave the Python
 * exception pending on failure, while the future setters and state queries deal with it
 * themselves. All of it calls the Python C API, so the interpreter lock must be held.
 */
#include "py/asyncio_bridge.hpp"

#include <structmember.h>

#include "py/dict_helpers.hpp"

namespace velmor::py {

namespace {

// These hold owned references that are not released, which is why the accessors at the end can
// hand them out as borrowed pointers. A non-null g_asyncio means that all the others are set.
PyObject* g_asyncio = nullptr;
PyObject* g_get_running_loop = nullptr;
PyObject* g_ensure_future = nullptr;
PyObject* g_task_type = nullptr;
PyObject* g_cancelled_error = nullptr;

bool load_asyncio() {
    if (g_asyncio != nullptr) {
        return true;
    }
    PyObject* module = PyImport_ImportModule("asyncio");
    if (module == nullptr) {
        return false;
    }
    // Collected in locals first, so a failed lookup leaves the globals untouched and the next call
    // tries again from the start.
    PyObject* get_running_loop = PyObject_GetAttrString(module, "get_running_loop");
    PyObject* ensure_future = PyObject_GetAttrString(module, "ensure_future");
    PyObject* task = PyObject_GetAttrString(module, "Task");
    PyObject* cancelled = PyObject_GetAttrString(module, "CancelledError");
    if (get_running_loop == nullptr || ensure_future == nullptr || task == nullptr ||
        cancelled == nullptr) {
        Py_XDECREF(get_running_loop);
        Py_XDECREF(ensure_future);
        Py_XDECREF(task);
        Py_XDECREF(cancelled);
        Py_DECREF(module);
        return false;
    }
    g_get_running_loop = get_running_loop;
    g_ensure_future = ensure_future;
    g_task_type = task;
    g_cancelled_error = cancelled;
    // Set last, since it is the marker tested on entry.
    g_asyncio = module;
    return true;
}

// ---- NativeCallback ------------------------------------------------------------------

struct NativeCallback {
    // PyObject_New runs no C++ constructors, so the function is held through a plain pointer,
    // created with new and deleted in the dealloc.
    PyObject_HEAD vectorcallfunc vectorcall;
    std::move_only_function<void(PyObject*)>* fn;
};

PyObject* native_callback_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* cb = reinterpret_cast<NativeCallback*>(self);
    // nargsf can carry a flag bit beside the count; PyVectorcall_NARGS strips it.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_SetString(PyExc_TypeError, "native callback takes no keyword arguments");
        return nullptr;
    }
    // An empty function makes the call a no-op that returns None. Arguments after the first are
    // ignored, and a call without arguments passes None.
    if (cb->fn != nullptr && *cb->fn) {
        (*cb->fn)(nargs > 0 ? args[0] : Py_None);
        // The function returns nothing, so it reports failure by leaving an exception pending.
        // Returning a value with one set would make the interpreter raise SystemError.
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// Deleting the function also destroys whatever it captured. The type is read first because `self`
// is gone after tp_free, and it is released last because each instance of a heap type owns a
// reference to its type.
void native_callback_dealloc(PyObject* self) {
    auto* cb = reinterpret_cast<NativeCallback*>(self);
    PyTypeObject* type = Py_TYPE(self);
    delete cb->fn;
    cb->fn = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// This special member tells PyType_FromSpec where in the instance the vectorcall pointer lies; the
// type flag alone does not say.
PyMemberDef native_callback_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeCallback, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call as tp_call sends calls made with a tuple and dict to the same vectorcall
// function, so there is a single implementation.
PyType_Slot native_callback_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_callback_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, native_callback_members},
    {0, nullptr},
};

PyType_Spec native_callback_spec = {
    "velmor._lib.NativeCallback",
    sizeof(NativeCallback),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    native_callback_slots,
};

PyTypeObject* g_native_callback_type = nullptr;

}  // namespace

SharedTaskLocals capture_task_locals() {
    if (!load_asyncio()) {
        return nullptr;
    }
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(g_get_running_loop));
    if (!loop) {
        return nullptr;
    }
    PyRef context = PyRef::steal(PyContext_CopyCurrent());
    if (!context) {
        return nullptr;
    }
    // Must come before the moves below, which empty `loop`.
    auto inbox = LoopInbox::for_loop(loop.get());
    if (!inbox) {
        return nullptr;
    }
    // Built only once loop, context and inbox all exist, so a caller gets either a complete object
    // or nullptr.
    auto locals = std::make_shared<TaskLocals>();
    locals->loop = std::move(loop);
    locals->context = std::move(context);
    locals->inbox = std::move(inbox);
    return locals;
}

PyRef make_native_callback(std::move_only_function<void(PyObject* arg)> fn) {
    if (g_native_callback_type == nullptr) {
        g_native_callback_type =
            reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&native_callback_spec));
        if (g_native_callback_type == nullptr) {
            return {};
        }
    }
    auto* cb = PyObject_New(NativeCallback, g_native_callback_type);
    if (cb == nullptr) {
        return {};
    }
    // PyObject_New leaves these fields uninitialised; both must be set before the object can be
    // called or destroyed.
    cb->vectorcall = native_callback_vectorcall;
    cb->fn = new std::move_only_function<void(PyObject*)>(std::move(fn));
    return PyRef::steal(reinterpret_cast<PyObject*>(cb));
}

PyRef create_future(PyObject* loop) {
    static StaticPyKey name("create_future");
    PyObject* method = name.key();
    if (method == nullptr) {
        return {};
    }
    return PyRef::steal(PyObject_CallMethodNoArgs(loop, method));
}

bool add_done_callback(PyObject* future, PyObject* callback) {
    static StaticPyKey name("add_done_callback");
    PyObject* method = name.key();
    if (method == nullptr) {
        return false;
    }
    PyRef r = PyRef::steal(PyObject_CallMethodOneArg(future, method, callback));
    return static_cast<bool>(r);
}

bool future_cancelled(PyObject* future) {
    static StaticPyKey name("cancelled");
    PyObject* method = name.key();
    if (method == nullptr) {
        // The caller only gets a bool, so the exception is cleared here rather than left to
        // surface in some later, unrelated call.
        PyErr_Clear();
        return false;
    }
    PyRef r = PyRef::steal(PyObject_CallMethodNoArgs(future, method));
    if (!r) {
        PyErr_Clear();
        return false;
    }
    return r.get() == Py_True;
}

namespace {

// A failing query counts as done, the opposite default to future_cancelled: the setters below then
// leave a future alone when its state is unknown.
bool future_done(PyObject* future) {
    static StaticPyKey name("done");
    PyObject* method = name.key();
    if (method == nullptr) {
        PyErr_Clear();
        return true;
    }
    PyRef r = PyRef::steal(PyObject_CallMethodNoArgs(future, method));
    if (!r) {
        PyErr_Clear();
        return true;
    }
    return r.get() == Py_True;
}

}  // namespace

void future_set_result(PyObject* future, PyRef result) {
    static StaticPyKey name("set_result");
    // asyncio raises InvalidStateError when a finished or cancelled future is set. Check and set
    // must both run on the loop thread, so that the future does not change in between.
    if (future_done(future)) {
        return;
    }
    // An empty reference stands for None.
    PyObject* value = result ? result.get() : Py_None;
    PyRef r = PyRef::steal(PyObject_CallMethodOneArg(future, name.key(), value));
    if (!r) {
        // There is no caller to hand the exception to, so it is reported through
        // sys.unraisablehook and cleared.
        PyErr_WriteUnraisable(future);
    }
}

void future_set_exception(PyObject* future, PyRef exception) {
    static StaticPyKey name("set_exception");
    if (future_done(future)) {
        return;
    }
    PyRef r = PyRef::steal(PyObject_CallMethodOneArg(future, name.key(), exception.get()));
    if (!r) {
        PyErr_WriteUnraisable(future);
    }
}

PyRef error_to_exception(const VelmorError& error) {
    // With no exception object left in the PythonError, control falls through and the text is
    // wrapped in a RuntimeError.
    if (const auto* p = error.get_if<PythonError>(); p != nullptr && p->exception) {
        return PyRef::borrow(static_cast<PyObject*>(p->exception.get()));
    }
    PyObject* type = PyExc_RuntimeError;
    if (error.is<ConfigError>()) {
        type = PyExc_ValueError;
    } else if (const auto* a = error.get_if<AsgiError>();
               a != nullptr && (a->kind == AsgiErrorKind::SendAfterClose ||
                                a->kind == AsgiErrorKind::SendAfterAppClose)) {
        // ASGI: send() on a closed connection raises an OSError.
        type = PyExc_OSError;
    }
    std::string text = error.to_string();
    // "replace" turns invalid UTF-8 into replacement characters, so odd bytes in the message do
    // not cause a decoding error that hides the real one.
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) {
        // If building the exception fails, the exception from that failure is returned instead,
        // and it no longer stays pending.
        return fetch_exception();
    }
    PyRef exc = PyRef::steal(PyObject_CallOneArg(type, message.get()));
    if (!exc) {
        return fetch_exception();
    }
    return exc;
}

void raise_error(const VelmorError& error) {
    PyRef exc = error_to_exception(error);
    restore_raised_exception(exc.release_ref());
}

VelmorError python_error(PyRef exception) {
    // Described before the move on the next line empties `exception`. The text is stored beside
    // the object, so the message outlives it.
    std::string text = describe_exception(exception.get());
    return VelmorError(PythonError{shared_owner_mut(std::move(exception)), std::move(text)});
}

VelmorError fetch_python_error() {
    return python_error(fetch_exception());
}

PyRef call_in_context(PyObject* context, PyObject* callable) {
    // Entering fails with a RuntimeError if the context is already entered, and `callable` is then
    // not run.
    if (PyContext_Enter(context) < 0) {
        return {};
    }
    PyRef result = PyRef::steal(PyObject_CallNoArgs(callable));
    // Runs even when the call failed, since Enter and Exit must pair up on the same thread. If
    // Exit fails, the call's result is dropped.
    if (PyContext_Exit(context) < 0) {
        return {};
    }
    return result;
}

// This and the two accessors below may trigger the import, so each can return nullptr with an
// exception set.
PyObject* asyncio_ensure_future() {
    return load_asyncio() ? g_ensure_future : nullptr;
}
PyObject* asyncio_task_type() {
    return load_asyncio() ? g_task_type : nullptr;
}
PyObject* cancelled_error_type() {
    return load_asyncio() ? g_cancelled_error : nullptr;
}

}  // namespace velmor::py
