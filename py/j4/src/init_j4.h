// Early initialisation: a graph of named Python callables with dependencies (`Dag`, `Task`),
// run on Python threads each under its own run context and span, in this process or in a
// forked child (`EarlyInit`) whose outcome and coverage come back through a pipe.
//
// The executor and `EarlyInit` reach the live session through the process's coverage link, a
// handle that reads empty once the session went: they never keep the session alive.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "j4/bind/ref.h"

namespace vorn::run {
class TaskContext;
}

namespace vorn::j4 {

// The classes "vorn.sensor.j4.Dag", "vorn.sensor.j4.Task", "vorn.sensor.j4.EarlyInit".
PyTypeObject* dag_type();
PyTypeObject* task_type();
PyTypeObject* early_init_type();

// A new empty Dag over the active live session (TestSessionJ4.create_dag).
OwnedRef new_dag();

// Forks the early-init child running `dag` with one worker slot per task context; the parent
// gets a new EarlyInit. `dag` must be a Dag. Throws PyErrAlreadySet.
OwnedRef start_early_init(PyObject* dag, const std::vector<std::shared_ptr<run::TaskContext>>& tasks);

// "jw" and the worker number, two digits at least.
std::string worker_slot_label(int32_t worker);

// The wait status as the no-report text shows it: "Exited(Pid(4321), 1)",
// "Signaled(Pid(4321), SIGKILL, false)".
std::string wait_status_text(int32_t pid, int status);

}  // namespace vorn::j4
