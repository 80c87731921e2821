// The module's exception class for mistakes the user must fix. Apart from the module's
// registration, so every build of the interpreter-facing sources (rig, test kit, benchmark)
// has what the span methods raise.
#include "j4/bind/internal_error.h"
#include "j4/lib.h"

namespace vorn::j4 {

PyObject* vorn_user_error_type() {
  static PyObject* type = nullptr;  // created under the interpreter lock
  if (type == nullptr) {
    type = PyErr_NewException("vorn.sensor.j4.VornUserError", PyExc_Exception, nullptr);
    if (type == nullptr) {
      PyErr_Clear();
      throw InternalError("Failed to initialize new exception type.");
    }
  }
  return type;
}

PendingPyErr vorn_user_error_new_err(std::string message) {
  return PendingPyErr(vorn_user_error_type(), std::move(message));
}

}  // namespace vorn::j4
