// The extension module vorn.sensor.j4.j4: its definition, the execution step that registers
// the module's names in the order of `__all__`, and the exception class VornUserError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "j4/py_err.h"

namespace vorn::j4 {

// "vorn.sensor.j4.VornUserError" (base Exception), created once per process on first use;
// throws InternalError "Failed to initialize new exception type." if refused.
PyObject* vorn_user_error_type();

// A VornUserError whose single argument is the message, raised lazily.
PendingPyErr vorn_user_error_new_err(std::string message);

// A built-in function bound to the module (its __module__ is the module's __name__).
PyObject* module_function(PyObject* module, PyMethodDef* def);

}  // namespace vorn::j4
