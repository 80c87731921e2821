// The rig's class hooks and syntax-tree passes, over a hook session whose modules are fixture
// texts analysed by a real Python session of source analysis.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "j4/bind/ref.h"

namespace vorn::pgraph {
class CodeUnit;
class SourceFile;
}  // namespace vorn::pgraph

namespace vorn::j4::rig {

// Constructor instrumentation with the rig's test probes (rig_module.cpp).
using CtorInstrumentor = OwnedRef (*)(PyObject* code, pgraph::CodeUnit* unit, const pgraph::SourceFile* source);

// Installs the stand-in hook session and adds the hook functions and controls. 0, or -1 with
// the Python error set.
int add_hook_names(PyObject* module, CtorInstrumentor ctor);

}  // namespace vorn::j4::rig
