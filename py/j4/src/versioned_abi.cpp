#include "j4/versioned_abi.h"

#include <fmt/format.h>

namespace vorn::j4 {

namespace {

// The interned bits of the string's state byte; the same test on every supported version
// once compiled against that version's headers.
bool state_interned(PyObject* s) { return PyUnicode_CHECK_INTERNED(s) != 0; }

}  // namespace

void raise_internal_error(const std::string& text) { PyErr_SetString(PyExc_SystemError, text.c_str()); }

void raise_not_implemented(const std::string& what) {
  PyErr_SetString(PyExc_NotImplementedError, fmt::format("not implemented: {}", what).c_str());
}

bool Python310Abi::is_interned(PyObject* s) const { return state_interned(s); }
bool Python311Abi::is_interned(PyObject* s) const { return state_interned(s); }
bool Python312Abi::is_interned(PyObject* s) const { return state_interned(s); }

std::unique_ptr<VersionedAbi> VersionedAbi::for_minor(int minor) {
  switch (minor) {
    case 10:
      return std::make_unique<Python310Abi>();
    case 11:
      return std::make_unique<Python311Abi>();
    case 12:
    case 13:
    case 14:
      return std::make_unique<Python312Abi>();
    default:
      PyErr_SetString(PyExc_RuntimeError, fmt::format("Unsupported Python version 3.{}", minor).c_str());
      return nullptr;
  }
}

}  // namespace vorn::j4
