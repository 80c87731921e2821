// The registry run-time helpers: `_vorn_r_expr` tags a registry value with its element,
// `_vorn_r_dict` hands the module a `DictProxy` in place of a registry dictionary whose values
// are tagged. A DictProxy is an instance of a class generated once per registry type, derived
// from (that type, `VornProxyBase`), whose single-key reads record the element read and whose
// whole-value reads (iteration, views, comparison, repr, copy, pickling) record the registry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4 {

// "VornProxyBase": no fields, methods or constructor of its own; may be subclassed. Created
// once per process; null with the Python error set when the interpreter refuses.
PyTypeObject* vorn_proxy_base_type();

// The static definitions of `_vorn_r_expr` and `_vorn_r_dict` (bind with module_function).
PyMethodDef* vorn_r_expr_def();
PyMethodDef* vorn_r_dict_def();

}  // namespace vorn::j4
