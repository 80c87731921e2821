// PyObjectProxy: what project code gets in place of a project module it imported dynamically.
// Every attribute read, write and delete goes to the module itself, so the code sees exactly
// what the module holds now (patched or not); reads of names that the analysis binds to values
// of the module are recorded as symbol reads of the running code.
//
// The proxy keeps only name -> live symbol, in two maps built from the module's namespace:
//   by key   identity of a namespace key (a str, held) -> symbol   fast path for interned names
//   by name  the name's UTF-8 text                       -> symbol   any other str
// Names without a symbol (specials, immutable values, names the analysis did not see) are in
// neither map.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "j4/bind/ref.h"
#include "j4/proxy_session.h"

namespace vorn::live {
class FileModule;
}

namespace vorn::j4 {

// Created once per process; null with the Python error set when the interpreter refuses.
PyTypeObject* pyobject_proxy_type();

// A proxy for `module` (its `__dict__` must be a dict) whose symbols come from `record`, the
// module's live record. Takes the session lock while it reads the record. Throws
// PyErrAlreadySet on a Python error (no proxy is made).
OwnedRef create_pyobject_proxy(ProxySession& session, PyObject* module, live::FileModule& record);

}  // namespace vorn::j4
