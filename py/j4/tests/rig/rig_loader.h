// The rig's live loader: a Python session of source analysis whose modules without analysable
// source come from the running interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4::rig {

// Adds the loader functions. 0, or -1 with the Python error set.
int add_loader_names(PyObject* module);

}  // namespace vorn::j4::rig
