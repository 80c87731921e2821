// _j4_test functions for the whole-run tests: the session class of this module's copy of the
// code (the same construction as the shipped module's), and two steps over its engine session
// until the class carries them itself: the master's load and its wait for the local vassal's
// collection.
#include "j4/bind/entry.h"
#include "j4/session_j4.h"
#include "py_infra/span_result.h"
#include "j4/test_session_j4_build.h"
#include "j4/test_session_j4_type.h"
#include "run/master.h"

namespace vorn::j4 {
namespace {

using Class = TestSessionClass<run::SessionTypes>;

TestSessionCore<run::SessionTypes>& core_of(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, test_session_j4_type())) {
    PyErr_SetString(PyExc_TypeError, "a TestSessionJ4 is required");
    throw PyErrAlreadySet();
  }
  auto* state = reinterpret_cast<Class::Object*>(obj)->state;
  if (state == nullptr || !state->core) throw InternalError("the session object has no engine session");
  return *state->core;
}

PyObject* engine_class(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    PyTypeObject* tp = test_session_j4_type();
    if (tp == nullptr) throw PyErrAlreadySet();
    Py_INCREF(tp);
    return reinterpret_cast<PyObject*>(tp);
  });
}

// This copy's SpanResult, which the spans of its sessions take.
PyObject* engine_span_result(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    PyTypeObject* tp = py_infra::span_result_type();
    if (tp == nullptr) throw PyErrAlreadySet();
    Py_INCREF(tp);
    return reinterpret_cast<PyObject*>(tp);
  });
}

// engine_preload(session, paths): the selection scope (these collection arguments, test
// directories inserted as pytest's prepend mode does) and the installed packages' scan.
PyObject* engine_preload(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject *obj = nullptr, *paths = nullptr;
    if (!PyArg_ParseTuple(args, "OO!", &obj, &PyList_Type, &paths)) throw PyErrAlreadySet();
    (void)core_of(obj);
    py::SelectScope scope;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); ++i) {
      const char* p = PyUnicode_AsUTF8(PyList_GET_ITEM(paths, i));
      if (p == nullptr) throw PyErrAlreadySet();
      scope.test_selectors.emplace_back(p);
    }
    scope.insert_test_dirs = true;
    const py::PySessionRef ref = reinterpret_cast<Class::Object*>(obj)->head.j4->py_session();
    ref.lock()->set_select_scope(std::move(scope));
    ref.lock()->preload();
    Py_RETURN_NONE;
  });
}

PyObject* engine_load(PyObject*, PyObject* obj) {
  return py_entry([&]() -> PyObject* {
    core_of(obj).load();
    Py_RETURN_NONE;
  });
}

// (worker count, failed collection's reports or None), the interpreter lock given up.
PyObject* engine_wait_for_vassal(PyObject*, PyObject* obj) {
  return py_entry([&]() -> PyObject* {
    run::MasterSession::Collected c = core_of(obj).slot().in_place(true, [](run::TestSession& s) {
      auto* master = dynamic_cast<run::MasterSession*>(&s);
      if (master == nullptr) throw InternalError("wait for the vassal's collection on a vassal");
      return master->wait_for_vassal();
    });
    OwnedRef reports = c.failed_reports ? OwnedRef::steal(check_py(PyBytes_FromStringAndSize(
                                              reinterpret_cast<const char*>(c.failed_reports->data()),
                                              static_cast<Py_ssize_t>(c.failed_reports->size()))))
                                        : OwnedRef::borrow(Py_None);
    return check_py(Py_BuildValue("(KO)", static_cast<unsigned long long>(c.workers), reports.get()));
  });
}

PyMethodDef kEngineMethods[] = {
    {"engine_class", engine_class, METH_NOARGS, nullptr},
    {"engine_span_result", engine_span_result, METH_NOARGS, nullptr},
    {"engine_preload", engine_preload, METH_VARARGS, nullptr},
    {"engine_load", engine_load, METH_O, nullptr},
    {"engine_wait_for_vassal", engine_wait_for_vassal, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_engine_test_functions(PyObject* module) { return PyModule_AddFunctions(module, kEngineMethods); }

}  // namespace vorn::j4
