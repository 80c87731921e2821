// The rig's file-hook controls (see rig_fs.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4::rig {

// 0, or -1 with the Python error set.
int add_fs_names(PyObject* module);

}  // namespace vorn::j4::rig
