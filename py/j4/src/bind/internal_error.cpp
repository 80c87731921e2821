/*
 * Creates and raises the internal error class, and moves text and pending errors between Python
 * and C++. Taking an error clears it from the interpreter, and the caller then owns the exception
 * object.
 */
#include "j4/bind/internal_error.h"

#include <mutex>

#include "j4/bind/ref.h"
#include "j4/py_err.h"

namespace vorn::j4 {

PyObject* internal_error_type() {
  // Created under the interpreter lock; the lock serialises first use.
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewException("vorn.sensor.j4.InternalError", PyExc_BaseException, nullptr);
  }
  return type;
}

void set_internal_error(const std::string& text) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the creation error stays set
  PyErr_SetString(type, text.c_str());
}

OwnedRef take_py_exc() {
#if PY_VERSION_HEX >= 0x030C0000
  return OwnedRef::steal(PyErr_GetRaisedException());
#else
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  // Before 3.12 the fetched value may be missing or not yet an instance; normalizing makes it a
  // real exception object. Its traceback is held separately and must be attached, or it would be
  // lost.
  PyErr_NormalizeException(&t, &v, &tb);
  if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  // Only the value's reference is handed on; type and traceback were released above.
  return OwnedRef::steal(v);
#endif
}

std::string take_py_err_text() {
  OwnedRef exc = take_py_exc();
  if (!exc) return "<no Python error>";
  return py_exception_text(exc.get());
}

std::string utf8_text(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) throw PyErrAlreadySet();
  return std::string(s, static_cast<size_t>(n));
}

std::string text_attr(PyObject* obj, const char* name) {
  OwnedRef v = attr_of(obj, name);
  if (!PyUnicode_Check(v.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(v.get())->tp_name);
    throw PyErrAlreadySet();
  }
  return utf8_text(v.get());
}

OwnedRef str_lossy(std::string_view text) {
  return OwnedRef::steal(check_py(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
}

}  // namespace vorn::j4
