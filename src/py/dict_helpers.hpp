#pragma once
// Cheap construction and reading of the dicts every request builds and reads.
//
// `StaticPyKey`: a constant dict key whose interned str and hash are made once per process.
// `PyDictScratch<N>`: up to N (key, value) pairs collected on the stack and turned into one
// dict, presized when it is large. Both require the interpreter lock. Python work runs on
// event-loop threads only and creating a key never releases the interpreter lock, so the
// lazy initialisation is race-free under the lock without a separate once-flag.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "common/smallvec_deque.hpp"
#include "py/py_ref.hpp"

namespace velmor::py {

class StaticPyKey {
  public:
    constexpr explicit StaticPyKey(std::string_view text) : text_(text) {}
    StaticPyKey(const StaticPyKey&) = delete;
    StaticPyKey& operator=(const StaticPyKey&) = delete;

    // The interned str (borrowed; lives for the process), or nullptr with an exception set.
    PyObject* key() {
        if (str_ == nullptr) {
            init();
        }
        return str_;
    }
    Py_hash_t hash() const { return hash_; }
    std::string_view text() const { return text_; }

    // The value under this key read from the dict's own storage (a subclass's __getitem__
    // or __missing__ is never consulted): a new reference, or an empty PyRef when the key is
    // absent. `failed` is set when the lookup raised (the exception is left set).
    PyRef get_item(PyObject* dict, bool& failed);

  private:
    void init();

    std::string_view text_;
    PyObject* str_ = nullptr;
    Py_hash_t hash_ = -1;
};

// Inserts with the key's cached hash. Returns -1 with an exception set on failure.
int dict_set(PyObject* dict, StaticPyKey& key, PyObject* value);

template <std::size_t N>
class PyDictScratch {
  public:
    PyDictScratch() = default;
    PyDictScratch(const PyDictScratch&) = delete;
    PyDictScratch& operator=(const PyDictScratch&) = delete;

    // Stores a pair, taking ownership of `value` (which may be null only after a failed
    // conversion; `finish` then reports the pending exception). Pushing more than N pairs
    // is a programming error and ends the process instead of overflowing the array.
    void push(StaticPyKey& key, PyRef value) {
        if (count_ >= N) {
            internal_invariant_failed("PyDictScratch pushed beyond its capacity");
        }
        pairs_[count_].first = &key;
        pairs_[count_].second = std::move(value);
        ++count_;
    }
    std::size_t size() const { return count_; }

    // The dict, or an empty PyRef with an exception set. The scratch's values are released
    // either way.
    PyRef finish() {
        PyRef dict = PyRef::steal(count_ >= 6 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(count_))
                                              : PyDict_New());
        if (!dict) {
            clear();
            return {};
        }
        for (std::size_t i = 0; i < count_; ++i) {
            if (!pairs_[i].second) {
                if (!PyErr_Occurred()) {
                    PyErr_SetString(PyExc_SystemError,
                                    "attempted to fetch exception but none was set");
                }
                clear();
                return {};
            }
            if (dict_set(dict.get(), *pairs_[i].first, pairs_[i].second.get()) < 0) {
                clear();
                return {};
            }
        }
        clear();
        return dict;
    }

  private:
    void clear() {
        for (std::size_t i = 0; i < count_; ++i) {
            pairs_[i].second.reset();
        }
        count_ = 0;
    }

    std::array<std::pair<StaticPyKey*, PyRef>, N> pairs_{};
    std::size_t count_ = 0;
};

}  // namespace velmor::py
