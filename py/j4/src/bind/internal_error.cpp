#include "j4/bind/internal_error.h"

#include <mutex>

#include "j4/bind/ref.h"
#include "j4/py_err.h"

namespace vorn::j4 {

PyObject* internal_error_type() {
  // Created under the interpreter lock; the lock serialises first use.
  static PyObject* type = nullptr;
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

std::string take_py_err_text() {
#if PY_VERSION_HEX >= 0x030C0000
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
#else
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  OwnedRef exc = OwnedRef::steal(v);
#endif
  if (!exc) return "<no Python error>";
  return py_exception_text(exc.get());
}

}  // namespace vorn::j4
