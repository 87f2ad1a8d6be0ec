#pragma once
// Reading and validating the Python configuration object into a ServerConfig.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "config/server_config.hpp"

namespace velmor::py {

// Reads the 33 configuration attributes of `config` in their fixed order and validates
// them; the first failure stops the read. Returns nullptr with a Python exception set:
// lookup and conversion errors unchanged, validation errors as ValueError with the
// configuration error's text. Requires the interpreter lock.
std::unique_ptr<ServerConfig> read_server_config(PyObject* config);

// Sets the Python exception for a configuration error (ValueError with its text).
void raise_config_error(const ConfigError& error);

// Conversions shared with the ASGI message readers. Each returns false with an exception
// set when the value does not convert.
bool convert_bool(PyObject* value, bool& out);

}  // namespace velmor::py
