// Entries into the module's native code (from Python or from an engine thread). No C++
// exception may unwind through the interpreter: every entry runs its body inside one of these,
// which turn whatever was thrown into the Python error the caller expects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>

#include "j4/bind/ref.h"

namespace vorn::j4 {

// Sets the Python error for the exception being handled (call inside a catch block): a session
// error by its conversion, PyErrAlreadySet as it is, an internal error or anything else as the
// internal error class.
void set_py_err_from_current_exception() noexcept;

// A function returning a new reference; nullptr with the error set on failure.
template <class F>
PyObject* py_entry(F&& body) noexcept {
  drain_dropped_refs();
  try {
    return body();
  } catch (...) {
    set_py_err_from_current_exception();
    return nullptr;
  }
}

// A slot returning 0, or -1 with the error set.
template <class F>
int py_entry_int(F&& body) noexcept {
  drain_dropped_refs();
  try {
    return body();
  } catch (...) {
    set_py_err_from_current_exception();
    return -1;
  }
}

// tp_dealloc and other entries that cannot report: the error goes to the unraisable hook with
// the object as context.
template <class F>
void py_entry_unraisable(PyObject* context, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    set_py_err_from_current_exception();
    PyErr_WriteUnraisable(context);
  }
}

}  // namespace vorn::j4
