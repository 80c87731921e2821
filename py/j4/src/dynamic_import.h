// Modules imported dynamically (through importlib rather than an import statement): a project
// module is handed out as a module proxy that records which of its names are read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "j4/bind/ref.h"

namespace vorn::j4 {

class SessionJ4;

// `module` itself (the setting `collect_dynamic_imports` off, or a binary module), or a new
// PyObjectProxy around it, its module flagged as used through dynamic attribute access.
// ImportError when the engine finds no module; Python errors throw PyErrAlreadySet.
OwnedRef wrap_dynamic_import(SessionJ4& session, PyObject* module);

}  // namespace vorn::j4
