// Broken invariants of the module's native code. They never abort the interpreter: they reach
// Python as one exception class derived from BaseException (so ordinary `except Exception`
// handlers do not swallow them), or the unraisable hook when an object is being destroyed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "base/error.h"
#include "j4/bind/ref.h"

namespace vorn::j4 {

// Thrown by native code for a broken invariant; raised into Python as the internal error.
class InternalError : public Error {
 public:
  using Error::Error;
};

// A Python error is already set (a C-API call failed); the boundary only returns failure.
class PyErrAlreadySet : public std::exception {
 public:
  const char* what() const noexcept override { return "Python error set"; }
};

// Throws PyErrAlreadySet when obj is null; otherwise returns it.
inline PyObject* check_py(PyObject* obj) {
  if (obj == nullptr) throw PyErrAlreadySet();
  return obj;
}
inline int check_py(int rc) {
  if (rc < 0) throw PyErrAlreadySet();
  return rc;
}

// The class "vorn.sensor.j4.InternalError", created once per process; not added to the module.
// Null with a Python error set when the interpreter refuses to create it.
PyObject* internal_error_type();

// Sets the internal error with the text.
void set_internal_error(const std::string& text);

// The pending Python error as an exception object (with its traceback), clearing it; null
// when none is set.
OwnedRef take_py_exc();

// The text of the pending Python error ("<class qualname>: <str>"), clearing it.
std::string take_py_err_text();

}  // namespace vorn::j4
