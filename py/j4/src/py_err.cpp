/*
 * Converts errors between Python exceptions and the session's own error type, in both directions.
 * Going out, to_py_err picks an exception class and text for each kind of session error, or hands
 * back the original exception, and PendingPyErr::raise later sets it as the interpreter's current
 * error. Coming in, from_py_err flattens an exception and its traceback into one message. The text
 * helpers fall back to placeholder wording when Python itself fails while describing an object.
 * They call into the interpreter, so its lock must be held; from_py_err takes it itself.
 */
#include "j4/py_err.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"

namespace vorn::j4 {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the handler by the type of
// the alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 deduces no aggregate's arguments

// str() of an object as UTF-8, or nullopt with the Python error cleared.
std::optional<std::string> str_of(PyObject* obj, bool repr = false) {
  OwnedRef s = OwnedRef::steal(repr ? PyObject_Repr(obj) : PyObject_Str(obj));
  const char* data = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  // Null means either that str() or repr() raised, or that the result has no UTF-8 form, such as a
  // lone surrogate.
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data);
}

// The qualified name keeps nesting, as in "Outer.Err"; tp_name stands in when the attribute is
// missing or is not a string.
std::string qualname_of(PyObject* exc) {
  OwnedRef q = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  const char* data = q && PyUnicode_Check(q.get()) ? PyUnicode_AsUTF8(q.get()) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return Py_TYPE(exc)->tp_name;
  }
  return data;
}

// On Linux, 2 gives "ENOENT: No such file or directory". Both lookups return null for a number
// they don't know.
std::string errno_text(int e) {
  const char* name = strerrorname_np(e);
  const char* desc = strerrordesc_np(e);
  return fmt::format("{}: {}", name ? name : "UnknownErrno", desc ? desc : "Unknown errno");
}

// The text when the traceback cannot be printed; takes the pending formatting error.
std::string traceback_failure_text(const std::string& text, PyObject* tb) {
  // Taken before the repr below, which runs Python code and clears errors of its own. It is "no
  // text" when str_of has already cleared the error.
  std::string failure = PyErr_Occurred() ? take_py_err_text() : "no text";
  auto tb_repr = str_of(tb, /*repr=*/true);
  return fmt::format("{} (failed to format traceback: {}; {})", text, failure, tb_repr ? *tb_repr : "<traceback>");
}

}  // namespace

void PendingPyErr::raise() const {
  if (exc_) {
    // Raises the stored instance itself, not a new one; PyErr_SetObject takes its own references,
    // so exc_ stays valid.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())), exc_.get());
    return;
  }
  OwnedRef msg = OwnedRef::steal(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
  // The decoding error is then left pending, so the caller still finds an exception set.
  if (!msg) return;
  PyErr_SetObject(type_, msg.get());
}

PendingPyErr to_py_err(live::SessionError err) {
  using namespace live;
  // There is no catch-all handler, so a new kind of error does not compile until it gets one here.
  return std::visit(
      Overload{
          [](IoVariant& v) { return PendingPyErr(PyExc_OSError, v.source.message()); },
          [](MasterDown& v) { return PendingPyErr(PyExc_RuntimeError, "Master is Down when " + v.when); },
          [](ErrnoVariant& v) {
            return PendingPyErr(PyExc_RuntimeError, fmt::format("Error in {}: {}", v.when, errno_text(v.errno_value)));
          },
          [](PyVariant& v) {
            auto* holder = dynamic_cast<PyExcHolder*>(v.exc.get());
            if (holder == nullptr || !holder->exc) {
              throw InternalError("a Python session error holds no Python exception");
            }
            return PendingPyErr(holder->exc.clone());
          },
          [](Generic& v) { return PendingPyErr(PyExc_RuntimeError, v.error.chain()); },
          [](ModuleVariant& v) { return PendingPyErr(PyExc_ImportError, "Module error: " + v.text); },
          [](Signaled&) { return PendingPyErr(PyExc_KeyboardInterrupt, "Process was killed"); },
          [](InitFailed&) { return PendingPyErr(PyExc_KeyboardInterrupt, "Process was killed"); },
          [](Encoding& v) { return PendingPyErr(PyExc_ValueError, v.text); },
          [](MsgBus& v) { return PendingPyErr(PyExc_OSError, v.text); },
      },
      const_cast<SessionErrorKind&>(err.kind()));
}

// ValueError("bad") gives "ValueError: bad".
std::string py_exception_text(PyObject* exc) {
  std::string text = qualname_of(exc) + ": ";
  auto s = str_of(exc);
  return text + (s ? *s : "<exception str() failed>");
}

std::string py_exception_text_with_traceback(PyObject* exc, PyObject* tb, PyObject* stream) {
  std::string text = py_exception_text(exc);
  std::optional<std::string> printed;
  // A failure in printing or in getvalue leaves its Python error pending, and
  // traceback_failure_text puts it into the message.
  if (PyTraceBack_Print(tb, stream) == 0) {
    OwnedRef value = OwnedRef::steal(PyObject_CallMethod(stream, "getvalue", nullptr));
    if (value) printed = str_of(value.get());
  }
  if (printed) return text + ": " + *printed;
  return traceback_failure_text(text, tb);
}

live::SessionError from_py_err(OwnedRef exc) {
  GilGuard gil;
  // to_py_err turns Signaled back into KeyboardInterrupt, with a fixed text in place of the
  // original one.
  if (PyObject_IsInstance(exc.get(), PyExc_KeyboardInterrupt) == 1) {
    return live::SessionError(live::Signaled{});
  }
  // The check above may have failed with an error set; left pending, it would be mistaken for a
  // formatting failure.
  PyErr_Clear();
  std::string message;
  OwnedRef tb = OwnedRef::steal(PyException_GetTraceback(exc.get()));
  if (!tb) {
    message = py_exception_text(exc.get());
  } else {
    OwnedRef io = OwnedRef::steal(PyImport_ImportModule("io"));
    OwnedRef stream = io ? OwnedRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : OwnedRef();
    if (stream) {
      message = py_exception_text_with_traceback(exc.get(), tb.get(), stream.get());
    } else {
      message = traceback_failure_text(py_exception_text(exc.get()), tb.get());
    }
  }
  // A parameter outlives the local lock guard, so the reference is dropped here, while the lock is
  // still held.
  exc.reset();
  return live::SessionError(live::Generic{Error(std::move(message))});
}

// The OSError subclass Python raises for the same failure.
PyObject* os_error_class(IoErrorKind kind) {
  // The results are borrowed references; OSError, the base class of the others, covers the
  // remaining kinds.
  switch (kind) {
    case IoErrorKind::NotFound: return PyExc_FileNotFoundError;
    case IoErrorKind::PermissionDenied: return PyExc_PermissionError;
    case IoErrorKind::AlreadyExists: return PyExc_FileExistsError;
    case IoErrorKind::TimedOut: return PyExc_TimeoutError;
    case IoErrorKind::Interrupted: return PyExc_InterruptedError;
    case IoErrorKind::WouldBlock: return PyExc_BlockingIOError;
    case IoErrorKind::BrokenPipe: return PyExc_BrokenPipeError;
    case IoErrorKind::ConnectionRefused: return PyExc_ConnectionRefusedError;
    case IoErrorKind::ConnectionReset: return PyExc_ConnectionResetError;
    default: return PyExc_OSError;
  }
}

}  // namespace vorn::j4
