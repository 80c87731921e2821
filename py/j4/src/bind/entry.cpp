/*
 * Maps the C++ exception in flight to a Python error, so that entry wrappers can return plain
 * failure.
 */
#include "j4/bind/entry.h"

#include "j4/bind/internal_error.h"
#include "j4/py_err.h"
#include "live/error.h"

namespace vorn::j4 {

void set_py_err_from_current_exception() noexcept {
  try {
    // Rethrowing recovers the exception's type. Handlers for derived classes must precede their
    // bases: InternalError before Error, PyErrAlreadySet and bad_alloc before std::exception.
    throw;
  } catch (const PyErrAlreadySet&) {
    if (!PyErr_Occurred()) set_internal_error("a Python call failed without an error set");
  } catch (const live::SessionError& e) {
    try {
      to_py_err(e).raise();
    } catch (const std::exception& broken) {  // a Py error without its exception
      set_internal_error(broken.what());
    }
  } catch (const InternalError& e) {
    set_internal_error(e.message());
  } catch (const Error& e) {
    set_internal_error(e.chain());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("unknown native exception");
  }
}

}  // namespace vorn::j4
