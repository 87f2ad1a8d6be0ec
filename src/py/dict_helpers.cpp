#include "py/dict_helpers.hpp"

namespace velmor::py {

void StaticPyKey::init() {
    PyObject* s = PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()));
    if (s == nullptr) {
        return;
    }
    PyUnicode_InternInPlace(&s);
    Py_hash_t h = PyObject_Hash(s);
    if (h == -1) {
        Py_DECREF(s);
        return;
    }
    hash_ = h;
    str_ = s;  // kept for the life of the process
}

PyRef StaticPyKey::get_item(PyObject* dict, bool& failed) {
    failed = false;
    PyObject* k = key();
    if (k == nullptr) {
        failed = true;
        return {};
    }
    PyObject* value = _PyDict_GetItem_KnownHash(dict, k, hash_);  // borrowed
    if (value == nullptr) {
        failed = PyErr_Occurred() != nullptr;
        return {};
    }
    return PyRef::borrow(value);
}

int dict_set(PyObject* dict, StaticPyKey& key, PyObject* value) {
    PyObject* k = key.key();
    if (k == nullptr) {
        return -1;
    }
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_SetItem_KnownHash(dict, k, value, key.hash());
#else
    // The interned str carries its cached hash, so this costs no hashing either.
    return PyDict_SetItem(dict, k, value);
#endif
}

}  // namespace velmor::py
