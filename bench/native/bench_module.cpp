// The benchmark-only extension module `_velmor_bench` (never installed): entry points for
// the micro-benchmarks under bench/ that need velmor's native internals.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bridge/app_coroutine.hpp"
#include "bridge/http_callables.hpp"
#include "bridge/ready_awaitable.hpp"
#include "http_app_cost.hpp"
#include "inbox_roundtrips.hpp"
#include "py/py_ref.hpp"

namespace velmor::bench {
namespace {

PyObject* inbox_roundtrips(PyObject*, PyObject* args, PyObject* kwargs) {
    py::drain_deferred_releases();
    static const char* keywords[] = {"loop", "n_per_thread", "threads", "window", nullptr};
    PyObject* loop = nullptr;  // borrowed
    unsigned long long per_thread = 0;
    unsigned long long threads = 0;
    // Arguments after the `|` in the format are optional, and the parser leaves the variable alone
    // when one is omitted, so this initial value is the default. It has to agree with the
    // signature in the method table's docstring.
    unsigned long long window = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OKK|K:inbox_roundtrips",
                                     const_cast<char**>(keywords), &loop, &per_thread, &threads,
                                     &window)) {
        return nullptr;
    }
    InboxRoundTripParams params{per_thread, static_cast<std::size_t>(threads),
                                static_cast<std::size_t>(window)};
    // The new reference passes to the interpreter. On failure the result is empty with an
    // exception set, which is what a C function must report to Python.
    return start_inbox_roundtrips(loop, params).release_ref();
}

PyObject* http_app_cost(PyObject*, PyObject* args, PyObject* kwargs) {
    py::drain_deferred_releases();
    static const char* keywords[] = {"app", "n", "concurrency", "threads", nullptr};
    PyObject* app = nullptr;  // borrowed
    unsigned long long n = 0;
    unsigned long long concurrency = 1;
    unsigned long long threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK|KK:http_app_cost",
                                     const_cast<char**>(keywords), &app, &n, &concurrency,
                                     &threads)) {
        return nullptr;
    }
    // No range check happens here: a zero count is turned into a ValueError by
    // start_http_app_cost, so the rule stays in one place.
    HttpAppCostParams params{n, static_cast<std::size_t>(concurrency),
                             static_cast<std::size_t>(threads)};
    return start_http_app_cost(app, params).release_ref();
}

// METH_KEYWORDS makes the interpreter pass three arguments, while PyCFunction declares two. The
// cast through `void (*)()` avoids a function-type mismatch warning. The part of each docstring
// before `--` is what Python shows as the signature, and the null entry ends the table.
PyMethodDef g_methods[] = {
    {"inbox_roundtrips",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inbox_roundtrips)),
     METH_VARARGS | METH_KEYWORDS,
     "inbox_roundtrips(loop, n_per_thread, threads, window=1)\n--\n\n"
     "Round trips network thread -> loop inbox -> same network thread; returns a future of\n"
     "{'round_trips', 'seconds', 'wakeups', 'items'}."},
    {"http_app_cost", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(http_app_cost)),
     METH_VARARGS | METH_KEYWORDS,
     "http_app_cost(app, n, concurrency=1, threads=1)\n--\n\n"
     "Runs n synthetic GET requests through the real request path (no sockets); returns a\n"
     "future of {'requests', 'seconds', 'failed', 'responses_200', 'body_bytes'}. Call it\n"
     "on the running loop."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs during import, before a caller can reach the functions above. The checks short-circuit, so
// the first type that fails to initialize ends the import with -1.
int exec_module(PyObject*) {
    if (!bridge::init_ready_awaitable_type() || !bridge::init_http_callable_types() ||
        !bridge::init_app_coroutine_type()) {
        return -1;
    }
    return 0;
}

// The interpreter slot exists only from Python 3.12, hence the version check; its value makes an
// import from a subinterpreter fail. The zero entry ends the list.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_velmor_bench",
    "velmor's benchmark-only internals",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velmor::bench

// Returns the definition rather than a finished module (multi-phase initialization). The import
// system then creates the module and runs exec_module through its slot.
PyMODINIT_FUNC PyInit__velmor_bench() {
    return PyModuleDef_Init(&velmor::bench::g_module_def);
}
