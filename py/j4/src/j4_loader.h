// The loader of modules without analysable source in a live process: it asks the running
// interpreter for the module (importing it when needed), registers it in the Python session
// and copies the names of its namespace into the module's symbol table.
#pragma once

#include <memory>

#include "py_source/py_session_types.h"

namespace vorn::j4 {

// Captures `sys.modules`; needs the interpreter lock. A missing or non-dict `sys.modules` is
// an internal error.
std::shared_ptr<py_source::PyBinaryLoader> new_live_loader();

// Every lock of the engine Python session taken from Python code goes through here: the engine
// may hold that lock while it waits for the interpreter lock (its loader imports modules), so
// a thread holding the interpreter lock gives it up while it waits, then takes it back.
py_source::PySessionLock::Guard lock_py_session(const py_source::PySessionRef& session);

}  // namespace vorn::j4
