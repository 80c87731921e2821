// RunContext: the Python face of an engine run context (thread, asyncio task, twisted chain),
// with the test's worker identity and guard marks; and the five functions through which the
// plugin's patches of asyncio and twisted carry run contexts across event-loop callbacks.
//
// A run context has at most one Python object at a time: the engine context keeps a
// non-owning back-link, which the object clears before it lets go of the context.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string_view>

#include "j4/bind/ref.h"

namespace vorn::run {
class RunContext;
}  // namespace vorn::run

namespace vorn::j4 {

// The class "vorn.sensor.j4.RunContext"; null with the Python error set on failure.
PyTypeObject* run_context_type();

// The Python object of `ctx` (the one alive, else a new one). Needs the interpreter lock.
OwnedRef ensure_py_object(const std::shared_ptr<run::RunContext>& ctx);
// The run context bound to `obj` by its attribute `vorn_run_context`; null when unbound.
// TypeError when the attribute holds something else. Throws PyErrAlreadySet.
std::shared_ptr<run::RunContext> read_bound(PyObject* obj);
// Sets `obj.vorn_run_context` to the object of `ctx`. Throws PyErrAlreadySet.
void bind_to(PyObject* obj, const std::shared_ptr<run::RunContext>& ctx);
bool is_mark_active(const run::RunContext& ctx, std::string_view mark);
// Throws PyErrAlreadySet (VornAssertionError, or the failure of reaching it).
void assert_mark(const run::RunContext& ctx, std::string_view mark, std::string_view flow);
// The context prepared for the asyncio task being created on this thread, else a new child of
// the current one.
std::shared_ptr<run::RunContext> take_new_asyncio_task_run_ctx();

// Whether an application session is active in this process (set by that session).
bool app_session_active();
void set_app_session_active(bool active);

// Module functions.
PyMethodDef* create_asyncio_task_def();
PyMethodDef* init_asyncio_task_def();
PyMethodDef* init_asyncio_handle_def();
PyMethodDef* run_asyncio_handle_def();
PyMethodDef* run_inline_callbacks_step_def();

}  // namespace vorn::j4
