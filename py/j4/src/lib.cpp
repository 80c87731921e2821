/*
 * Defines the extension module and fills it when the import system executes it. `PyInit_j4` hands
 * back only the static definition; the exec slot then walks the registration table, and `add` both
 * appends each name to `__all__` and sets the attribute. A failing step throws, and `exec_module`
 * runs the whole sequence inside the entry wrapper. Table order is therefore the order seen in
 * `__all__`, and the span bridge is installed only after every name is in place.
 */
#include "j4/lib.h"

#include "j4/app_session_j4.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/classes_j4.h"
#include "j4/coverage_session.h"
#include "j4/dict_proxy.h"
#include "j4/fs_policy_py.h"
#include "j4/init_j4.h"
#include "j4/probe_j4.h"
#include "j4/pyobject_proxy.h"
#include "j4/run_context_j4.h"
#include "j4/span_j4.h"
#include "j4/span_type.h"
#include "j4/test_session_j4_build.h"
#include "py_infra/span_result.h"
#include "run/run_context.h"
#include "tracer/trace_context.h"

namespace vorn::j4 {

// Returns a new reference. The function object keeps the pointer `def`, not a copy, so the
// definition must live as long as the function does.
PyObject* module_function(PyObject* module, PyMethodDef* def) {
  // `PyCFunction_NewEx` takes its own reference to the name, so this one may go at the end of the
  // scope.
  OwnedRef name = OwnedRef::steal(check_py(PyModule_GetNameObject(module)));
  return check_py(PyCFunction_NewEx(def, module, name.get()));
}

namespace {

PyObject* new_ref(PyObject* obj) {
  // A null from a type getter throws here, before its count would be touched.
  Py_INCREF(check_py(obj));
  return obj;
}

PyObject* type_ref(PyTypeObject* type) { return new_ref(reinterpret_cast<PyObject*>(type)); }

// One registered name: how to obtain a new reference to its object.
struct Registration {
  const char* name;
  // Returns a reference the caller must own, or throws. Functions need the module to bind to; the
  // rows for types ignore it.
  PyObject* (*make)(PyObject* module);
};

// The module's names in the order of `__all__`. Classes, functions and the exception of
// later components take their place in this table as they are added; the exception stays last.
const Registration kRegistrations[] = {
    {"AppSessionJ4", [](PyObject*) { return type_ref(app_session_j4_type()); }},
    {"is_entrypoint_in_repo", [](PyObject* m) { return module_function(m, is_entrypoint_in_repo_def()); }},
    {"TestSessionJ4", [](PyObject*) { return type_ref(test_session_j4_type()); }},
    {"SpanResult", [](PyObject*) { return type_ref(py_infra::span_result_type()); }},
    {"SpanType", [](PyObject*) { return type_ref(span_type_type()); }},
    {"PyObjectProxy", [](PyObject*) { return type_ref(pyobject_proxy_type()); }},
    {"trace_callback_module_level", [](PyObject* m) { return module_function(m, trace_callback_module_level_def()); }},
    {"trace_callback_callable", [](PyObject* m) { return module_function(m, trace_callback_callable_def()); }},
    {"create_asyncio_task", [](PyObject* m) { return module_function(m, create_asyncio_task_def()); }},
    {"init_asyncio_handle", [](PyObject* m) { return module_function(m, init_asyncio_handle_def()); }},
    {"init_asyncio_task", [](PyObject* m) { return module_function(m, init_asyncio_task_def()); }},
    {"run_asyncio_handle", [](PyObject* m) { return module_function(m, run_asyncio_handle_def()); }},
    {"run_inline_callbacks_step", [](PyObject* m) { return module_function(m, run_inline_callbacks_step_def()); }},
    {"RunContext", [](PyObject*) { return type_ref(run_context_type()); }},
    {"Dag", [](PyObject*) { return type_ref(dag_type()); }},
    {"EarlyInit", [](PyObject*) { return type_ref(early_init_type()); }},
    {"Task", [](PyObject*) { return type_ref(task_type()); }},
    {"isolate_path", [](PyObject* m) { return module_function(m, isolate_path_def()); }},
    {"share_path", [](PyObject* m) { return module_function(m, share_path_def()); }},
    {"_vorn_r_expr", [](PyObject* m) { return module_function(m, vorn_r_expr_def()); }},
    {"_vorn_r_dict", [](PyObject* m) { return module_function(m, vorn_r_dict_def()); }},
    {"VornProxyBase", [](PyObject*) { return type_ref(vorn_proxy_base_type()); }},
    {"__vorn_hook_class__", [](PyObject* m) { return module_function(m, vorn_hook_class_def()); }},
    {"get_original_code", [](PyObject* m) { return module_function(m, get_original_code_def()); }},
    {"VornUserError", [](PyObject*) { return new_ref(vorn_user_error_type()); }},
};

// Takes over `obj`; the module gets its own reference when the attribute is set.
void add(PyObject* module, const char* name, OwnedRef obj) {
  OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is replaced by a new list. Another error from the lookup is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet();
    PyErr_Clear();
    all = OwnedRef::steal(check_py(PyList_New(0)));
    // The list is stored before it is filled; later calls find the same list and append to it.
    check_py(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  // An `__all__` of another type, such as a tuple, is refused, since `PyList_Append` works on
  // lists only.
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    throw PyErrAlreadySet();
  }
  OwnedRef py_name = OwnedRef::steal(check_py(PyUnicode_FromString(name)));
  check_py(PyList_Append(all.get(), py_name.get()));
  check_py(PyObject_SetAttr(module, py_name.get(), obj.get()));
}

// Returns 0 on success, as `Py_mod_exec` requires. The work runs inside `py_entry_int` because no
// C++ exception may cross into the interpreter's C code.
int exec_module(PyObject* module) {
  return py_entry_int([&] {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'module'", Py_TYPE(module)->tp_name);
      throw PyErrAlreadySet();
    }
    // The reference made by `make` is owned at once, so it is released even if `add` throws. The
    // first failing row ends the registration.
    for (const Registration& row : kRegistrations) add(module, row.name, OwnedRef::steal(row.make(module)));
    install_span_bridge();
    return 0;
  });
}

// The zero entry ends the array; the import system reads slots until it meets one.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The types and the engine session are process-wide: a second interpreter must not import
    // the module (without this slot a multi-phase module counts as safe there).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The state size of 0 says that the module keeps no per-module state; multi-phase initialisation
// needs a size that is not negative.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "vorn.sensor.j4.j4",
    "Python module entry point.",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vorn::j4

// The import system looks this symbol up by the last part of the module's name, so the two must
// change together. No name is registered yet when it returns.
PyMODINIT_FUNC PyInit_j4() { return PyModuleDef_Init(&vorn::j4::kModuleDef); }
