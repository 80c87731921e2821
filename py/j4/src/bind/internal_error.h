// Broken invariants of the module's native code. They never abort the interpreter: they reach
// Python as one exception class derived from BaseException (so ordinary `except Exception`
// handlers do not swallow them), or the unraisable hook when an object is being destroyed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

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

// Small conversions the module's sources share.
// obj.name as a new reference; PyErrAlreadySet when the lookup fails.
inline OwnedRef attr_of(PyObject* obj, const char* name) {
  return OwnedRef::steal(check_py(PyObject_GetAttrString(obj, name)));
}
// Sets a Python error of the type with the text and throws PyErrAlreadySet.
[[noreturn]] inline void raise_py(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw PyErrAlreadySet();
}
// A new reference to None.
inline PyObject* py_none() { Py_RETURN_NONE; }
// The UTF-8 text of a str; PyErrAlreadySet when it has none.
std::string utf8_text(PyObject* str);
// obj.name's UTF-8 text; a TypeError when it is not a str.
std::string text_attr(PyObject* obj, const char* name);
// A str of the bytes, each undecodable byte replaced.
OwnedRef str_lossy(std::string_view text);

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
