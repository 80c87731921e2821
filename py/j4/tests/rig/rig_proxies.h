// The rig's registry helpers, module proxy and recording stand-in for the live session.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4::rig {

// Installs the stand-in as the active session and adds the helpers, the two classes and the
// stand-in's controls to the rig module. 0, or -1 with the Python error set.
int add_proxy_names(PyObject* module);

}  // namespace vorn::j4::rig
