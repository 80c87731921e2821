// `share_path(pattern)` and `isolate_path(pattern)`: the module functions behind the
// package's vorn.integ.fs wrappers, which register path policies (and install the file hooks).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4 {

PyMethodDef* share_path_def();
PyMethodDef* isolate_path_def();

}  // namespace vorn::j4
