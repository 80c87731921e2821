// The rig's file-hook controls: the module's share_path/isolate_path, and a task context for
// the process (installing process coverage on first use), so that a test can run as a worker.
#include "rig_fs.h"

#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/ref.h"
#include "j4/fs_policy_py.h"
#include "j4/fs_trace.h"
#include "run/global_coverage.h"
#include "run/task_context.h"

namespace vorn::j4::rig {

namespace {

void no_switch(run::Probe, bool) {}

PyObject* fs_set_task(PyObject*, PyObject* args) {
  int worker = 0, is_main = 0;
  if (!PyArg_ParseTuple(args, "ip", &worker, &is_main)) return nullptr;
  return py_entry([&]() -> PyObject* {
    auto task = run::TaskContext::create(worker, is_main != 0, std::nullopt, {}, 0);
    auto& board = run::GlobalCoverage::instance();
    // Process coverage is installed once per process. Later calls replace just the task context,
    // so a test can switch between worker numbers or to the main role without a second
    // installation.
    if (!board.is_installed()) {
      board.install_process_coverage(std::move(task), false, true, no_switch);
    } else {
      board.set_process_task_ctx(std::move(task));
    }
    Py_RETURN_NONE;
  });
}

PyObject* fs_take_violations(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
    // Without a process task the result is an empty list, not an error.
    if (auto task = run::GlobalCoverage::instance().process_task()) {
      for (const std::string& v : task->drain_violations()) {
        // The explicit length keeps text after an embedded NUL. Text that is not valid UTF-8
        // raises a Python error here.
        OwnedRef s = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
        check_py(PyList_Append(out.get(), s.get()));
      }
    }
    return out.release();
  });
}

PyObject* fs_installed_count(PyObject*, PyObject*) {
  const auto n = fs_trace::installed_count();
  // None means that no count is available, which a test can tell from a count of 0.
  if (!n) Py_RETURN_NONE;
  return PyLong_FromSize_t(*n);
}

PyMethodDef kFsMethods[] = {
    {"fs_set_task", fs_set_task, METH_VARARGS, nullptr},
    {"fs_take_violations", fs_take_violations, METH_NOARGS, nullptr},
    {"fs_installed_count", fs_installed_count, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_fs_names(PyObject* module) {
  return py_entry_int([&]() -> int {
    check_py(PyModule_AddFunctions(module, kFsMethods));
    // PyCFunction_NewEx keeps the pointer to the def instead of copying it, so both defs must
    // outlive the function objects.
    for (PyMethodDef* def : {share_path_def(), isolate_path_def()}) {
      OwnedRef fn = OwnedRef::steal(check_py(PyCFunction_NewEx(def, module, nullptr)));
      // PyModule_AddObjectRef takes its own reference, unlike PyModule_AddObject, so fn still
      // releases the one it holds.
      check_py(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
    }
    return 0;
  });
}

}  // namespace vorn::j4::rig
