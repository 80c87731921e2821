// The one conversion of session errors into Python exceptions and the one of Python
// exceptions into session errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "j4/bind/ref.h"
#include "live/error.h"

namespace vorn::j4 {

// A Python exception not yet built: created only when raised into the interpreter.
class PendingPyErr {
 public:
  PendingPyErr(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
  explicit PendingPyErr(OwnedRef exc) : exc_(std::move(exc)) {}

  // Sets the Python error (needs the interpreter lock).
  void raise() const;

  PyObject* type() const { return type_; }
  const std::string& message() const { return message_; }

 private:
  PyObject* type_ = nullptr;  // a class living as long as the process
  std::string message_;
  OwnedRef exc_;  // set for an exception raised as it is
};

// The Python exception held by a Py session error.
class PyExcHolder : public live::PyExcBox {
 public:
  explicit PyExcHolder(OwnedRef exc) : exc(std::move(exc)) {}
  OwnedRef exc;
};

PendingPyErr to_py_err(live::SessionError err);

// Takes the interpreter lock for its own work; any thread.
live::SessionError from_py_err(OwnedRef exc);

// "<class qualname>: <str(exc)>", or "<qualname>: <exception str() failed>".
std::string py_exception_text(PyObject* exc);

// The message from_py_err gives an exception that has a traceback, the traceback printed into
// `stream` (a text stream; io.StringIO in from_py_err).
std::string py_exception_text_with_traceback(PyObject* exc, PyObject* tb, PyObject* stream);

// The OSError subclass Python raises for the same failure.
PyObject* os_error_class(IoErrorKind kind);

}  // namespace vorn::j4
