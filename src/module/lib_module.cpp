// The extension module `_lib`: exactly two functions, `serve_fds` and `emit_banner`.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "bridge/app_coroutine.hpp"
#include "bridge/http_callables.hpp"
#include "bridge/ready_awaitable.hpp"
#include "bridge/websocket_callables.hpp"
#include "console/banner.hpp"
#include "py/asyncio_bridge.hpp"
#include "py/config_reader.hpp"
#include "py/py_ref.hpp"
#include "runtime/runtime.hpp"
#include "server/server_run.hpp"

namespace velmor {
namespace {

using py::PyRef;

// The worker count of the first serve_fds call that got that far; fixed for the process.
std::atomic<std::uint64_t> g_worker_threads{0};
// Guards the one runtime::configure call. It runs only after g_worker_threads has been claimed, so
// the count it loads is already final.
std::once_flag g_runtime_init;

// Matches fast-call arguments to named parameters: positional first, then keywords.
// Returns false with the TypeError set for a missing, unknown or doubled argument.
template <std::size_t N>
bool bind_arguments(const char* function, const std::array<std::string_view, N>& names,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::array<PyObject*, N>& out) {
    // A null slot means "not given yet", which both the duplicate test and the final missing test
    // rely on; callers pass an uninitialised array. An explicit Python None is a non-null pointer
    // and so counts as given. The pointers stored here are borrowed from the caller's argument
    // array.
    out.fill(nullptr);
    // Checked before the copy below, which would otherwise write past the N slots of `out`.
    if (nargs > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                     function, N, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[static_cast<std::size_t>(i)] = args[i];
    }
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t len;
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        // A keyword that has no UTF-8 form, such as one with a lone surrogate, fails here with the
        // exception Python set, not with one of the TypeErrors below.
        if (text == nullptr) {
            return false;
        }
        std::string_view name(text, static_cast<std::size_t>(len));
        // N is no valid index, so it marks a name that matched no parameter.
        std::size_t slot = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == name) {
                slot = i;
            }
        }
        if (slot == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
            return false;
        }
        if (out[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function,
                         key);
            return false;
        }
        // In the fast-call layout the keyword values follow the positional ones in `args`. With
        // serve_fds(app, fds, config=c), nargs is 2 and k is 0, so args[2] goes to slot 2.
        out[slot] = args[nargs + k];
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function,
                         std::string(names[i]).c_str());
            return false;
        }
    }
    return true;
}

// The raw `nargsf` may carry a flag bit beside the count, so PyVectorcall_NARGS extracts the count
// before binding. Returning nullptr tells Python that an exception is pending, so each helper that
// fails must have set one.
PyObject* emit_banner(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    py::drain_deferred_releases();
    static constexpr std::array<std::string_view, 1> names = {"config"};
    std::array<PyObject*, 1> bound;
    if (!bind_arguments("emit_banner", names, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        return nullptr;
    }
    auto config = py::read_server_config(bound[0]);
    if (!config) {
        return nullptr;
    }
    console::emit_banner(*config);
    Py_RETURN_NONE;
}

// Copies the descriptor numbers out of `fds` as signed 64-bit values, without checking that they
// are open or in range for a descriptor. On false a Python exception is set and `out` may hold the
// items converted so far.
bool convert_fds(PyObject* fds, std::vector<std::int64_t>& out) {
    // A str satisfies the sequence protocol, so it has to be refused by name.
    if (PyUnicode_Check(fds) || !PySequence_Check(fds)) {
        PyErr_SetString(PyExc_TypeError,
                        "argument 'fds': expected a sequence of integers (not str)");
        return false;
    }
    Py_ssize_t n = PySequence_Size(fds);
    if (n < 0) {
        // The length only sizes the reservation. An object whose length cannot be taken is still
        // iterated, so that error is dropped and the vector grows as needed.
        PyErr_Clear();
        n = 0;
    }
    out.reserve(static_cast<std::size_t>(n));
    PyRef it = PyRef::steal(PyObject_GetIter(fds));
    if (!it) {
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        if (!PyLong_Check(item.get())) {
            PyObject* name = PyType_GetQualName(Py_TYPE(item.get()));
            PyErr_Format(PyExc_TypeError,
                         "argument 'fds': '%U' object cannot be interpreted as an integer", name);
            Py_XDECREF(name);
            return false;
        }
        int overflow = 0;
        // On overflow this call returns -1 and sets the flag but raises nothing, which is why the
        // OverflowError is set by hand.
        long long v = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
        if (overflow != 0) {
            PyErr_SetString(PyExc_OverflowError,
                            "descriptor number does not fit a signed 64-bit integer");
            return false;
        }
        // -1 is also a legitimate value, so only a pending exception tells a failed conversion
        // from it.
        if (v == -1 && PyErr_Occurred()) {
            return false;
        }
        out.push_back(v);
    }
    // PyIter_Next returns null both at the end and when the iterator raised; the pending exception
    // tells the two apart.
    return !PyErr_Occurred();
}

// Validates its arguments, fixes the process-wide worker count, then starts the run and returns a
// future without waiting for it. Failures found before the start are raised directly; the run's
// own result reaches the caller through the future.
PyObject* serve_fds(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    py::drain_deferred_releases();
    static constexpr std::array<std::string_view, 5> names = {"app", "fds", "config",
                                                              "shutdown_trigger", "retire_trigger"};
    std::array<PyObject*, 5> bound;
    if (!bind_arguments("serve_fds", names, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        return nullptr;
    }
    std::vector<std::int64_t> fds;
    if (!convert_fds(bound[1], fds)) {
        return nullptr;
    }
    // None becomes an empty reference, meaning no trigger. `shutdown_trigger` gets no such
    // translation and is handed on as given, None included.
    PyRef retire = bound[4] == Py_None ? PyRef{} : PyRef::borrow(bound[4]);

    auto config = py::read_server_config(bound[2]);
    if (!config) {
        return nullptr;
    }
    // The host's optional drain observer: a callable `_drain_report(event, count)` on the
    // configuration object, called on the loop thread with "draining" (the connections open
    // when the run stopped accepting) and "deadline" (those cut at the graceful deadline).
    PyRef drain_report = PyRef::steal(PyObject_GetAttrString(bound[2], "_drain_report"));
    if (!drain_report) {
        // Only a missing attribute means "no observer"; another error, say from a property that
        // raises, goes to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    } else if (drain_report.get() == Py_None) {
        drain_report.reset();
    }

    // The runtime is process-wide: its worker count is fixed by the first call.
    std::uint64_t wanted = config->runtime_threads;
    std::uint64_t stored = 0;
    // The first call swaps 0 for its count. Later the exchange fails and loads the current value
    // into `stored`: after a first call with 4, another 4 passes because the two are equal, while
    // 8 is refused.
    if (!g_worker_threads.compare_exchange_strong(stored, wanted) && stored != wanted) {
        py::raise_config_error(ConfigError::runtime_threads_changed(stored, wanted));
        return nullptr;
    }
    // The GIL is released so that a thread blocked on the once flag does not hold it while another
    // thread is inside configure.
    Py_BEGIN_ALLOW_THREADS std::call_once(g_runtime_init,
                                          [] { runtime::configure(g_worker_threads.load()); });
    Py_END_ALLOW_THREADS

        // Kept for the rest of the process: connections refer to it without counting.
        const ServerConfig& server_config = *config.release();

    py::SharedTaskLocals locals = py::capture_task_locals();
    if (!locals) {
        return nullptr;
    }

    // Stays null when both limits are zero, and the semaphore is created only for a non-zero
    // concurrency limit. `retire` is moved in only here, so without either limit the trigger is
    // not passed on and its reference ends with this call.
    std::shared_ptr<bridge::RuntimeLimits> limits;
    if (server_config.limit_concurrency != 0 || server_config.max_requests != 0) {
        limits = std::make_shared<bridge::RuntimeLimits>();
        if (server_config.limit_concurrency != 0) {
            limits->semaphore = runtime::Semaphore::create(server_config.limit_concurrency);
        }
        limits->max_requests = server_config.max_requests;
        limits->retire_trigger = std::move(retire);
        limits->locals = locals;
    }
    auto shared = std::make_shared<bridge::SharedApp>();
    shared->app = PyRef::borrow(bound[0]);
    shared->locals = locals;
    shared->limits = std::move(limits);

    PyRef future = py::create_future(locals->loop.get());
    if (!future) {
        return nullptr;
    }
    // The run is started after the callback is in place; the callback learns of the run
    // through this cell.
    auto control_cell = std::make_shared<std::shared_ptr<server::RunControl>>();
    // The callback runs for every completion of the future, so it first checks for cancellation.
    // It also tests the cell, which stays empty until start_server_run has returned.
    PyRef on_cancel = py::make_native_callback([control_cell](PyObject* fut) {
        if (py::future_cancelled(fut) && *control_cell) {
            (*control_cell)->cancel();
        }
    });
    if (!on_cancel || !py::add_done_callback(future.get(), on_cancel.get())) {
        return nullptr;
    }

    // Completed on the loop thread, unless Python cancelled the future first.
    auto future_owner = std::make_shared<PyRef>(future.clone());
    // The future is held through a shared_ptr, so copying or moving this closure on another thread
    // changes no Python reference count.
    auto on_done = [locals, future_owner](VoidResult result) {
        locals->post([future_owner, result = std::move(result)]() mutable {
            PyObject* fut = future_owner->get();
            // asyncio raises InvalidStateError when a result is set on a future that is already
            // cancelled.
            if (!py::future_cancelled(fut)) {
                if (result) {
                    py::future_set_result(fut, PyRef::borrow(Py_None));
                } else {
                    py::future_set_exception(fut, py::error_to_exception(result.error()));
                }
            }
            // Drops the Python reference here, on the loop thread, so whichever thread frees the
            // last closure finds an empty holder.
            future_owner->reset();
        });
    };
    server::DrainObserver on_drain;
    if (drain_report) {
        auto report_owner = std::make_shared<PyRef>(std::move(drain_report));
        // May be called away from the loop: it captures only the shared holder and plain values,
        // and every Python call waits for the posted closure.
        on_drain = [locals, report_owner](server::DrainEvent event, std::size_t count) {
            locals->post([report_owner, event, count] {
                const char* name = event == server::DrainEvent::Began ? "draining" : "deadline";
                PyRef result = PyRef::steal(PyObject_CallFunction(report_owner->get(), "sn", name,
                                                                  static_cast<Py_ssize_t>(count)));
                if (!result) {
                    // A failing observer must not end the drain it only watches.
                    PyErr_WriteUnraisable(report_owner->get());
                }
            });
        };
    }
    *control_cell =
        server::start_server_run(std::move(shared), std::move(fds), server_config,
                                 PyRef::borrow(bound[3]), std::move(on_done), std::move(on_drain));
    // Ownership of the reference passes to the caller.
    return future.release_ref();
}

// The function object keeps a pointer to this definition, so it must have static storage. The
// detour through void (*)() avoids a compiler warning about casting between incompatible function
// types. Python parses the text up to the "--" line as the signature for introspection.
PyMethodDef g_emit_banner_def = {
    "emit_banner", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(emit_banner)),
    METH_FASTCALL | METH_KEYWORDS, "emit_banner(config)\n--\n\n"};
PyMethodDef g_serve_fds_def = {
    "serve_fds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(serve_fds)),
    METH_FASTCALL | METH_KEYWORDS,
    "serve_fds(app, fds, config, shutdown_trigger, retire_trigger)\n--\n\n"};

// Runs when the module is imported. The bridge types are initialised before the functions are
// added, so nothing can call serve_fds while a type is not ready. -1 reports failure with an
// exception set.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    if (!bridge::init_ready_awaitable_types() || !bridge::init_http_callable_types() ||
        !bridge::init_websocket_callable_types() || !bridge::init_app_coroutine_type()) {
        return -1;
    }
    for (PyMethodDef* def : {&g_emit_banner_def, &g_serve_fds_def}) {
        PyRef name = PyRef::steal(PyModule_GetNameObject(module));
        // The null self is what both functions receive as their unnamed first parameter; the
        // module's name becomes each function's `__module__`.
        PyRef fn = PyRef::steal(PyCMethod_New(def, nullptr, name.get(), nullptr));
        // PyModule_AddObjectRef takes its own reference, so `fn` can release the local one at the
        // end of each turn.
        if (!fn || PyModule_AddObjectRef(module, def->ml_name, fn.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The module keeps process-wide state (the runtime, cached objects): one interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    // No Py_mod_gil slot: the cached Python objects live in process-wide globals, not in
    // module state, and are only ever used under the GIL; a free-threaded interpreter
    // therefore keeps the GIL on while this module is loaded.
    {0, nullptr},
};

// The size 0 declares no per-module state, and the method table is null because exec_module adds
// the functions itself.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_lib", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmor

// Returns the definition, not a finished module: under multi-phase initialisation the import
// machinery creates the module and then runs the exec slot.
PyMODINIT_FUNC PyInit__lib() {
    return PyModuleDef_Init(&velmor::g_module_def);
}
