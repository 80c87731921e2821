// The Python face of the lifecycle methods of the test session class over `TestSessionCore`:
// the methods with their text signatures and argument rules, and the role attribute. Written
// over the session's `Types` bundle; the module's class instantiates it over the engine's
// records, the tests over the stand-in ones.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "j4/bind/entry.h"
#include "j4/bind/types.h"
#include "j4/session_j4.h"
#include "j4/session_methods.h"
#include "j4/span_j4.h"
#include "j4/test_session_j4.h"
#include "j4/test_session_j4_methods.h"
#include "scheduler/parallel.h"

namespace vorn::j4 {

// What an instance owns.
template <class Types>
struct TestSessionState {
  std::unique_ptr<TestSessionCore<Types>> core;
  std::shared_ptr<J4SessionHooks> hooks;
  std::shared_ptr<ForkerJ4> forker;
  std::function<void()> release_python_refs;  // the live session's caches
  std::string profile;                        // the run's profile; empty: none
  scheduler::ParallelConfig parallel;         // the node's parallel settings
  bool ended = false;                         // get_exit_status ran
};

template <class Types>
class TestSessionClass {
 public:
  // Starts with the live-session head the shared session methods read.
  struct Object {
    SessionObject head;
    TestSessionState<Types>* state;
  };

  // The class named `name`, created once per process.
  static PyTypeObject* type(const char* name) {
    static PyType_Spec spec = {name, sizeof(Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots()};
    return type_from_spec(&type_, &spec);
  }

  // The constructible class `name` (not subclassable): `tp_new` builds the instance, `doc`
  // carries the constructor's text signature. Created once per process.
  static PyTypeObject* constructible_type(const char* name, newfunc tp_new, const char* doc) {
    static std::vector<PyType_Slot> all = [&] {
      std::vector<PyType_Slot> v;
      for (PyType_Slot* s = slots(); s->slot != 0; ++s) v.push_back(*s);
      v.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
      v.push_back({Py_tp_doc, const_cast<char*>(doc)});
      v.push_back({0, nullptr});
      return v;
    }();
    static PyType_Spec spec = {name, sizeof(Object), 0, Py_TPFLAGS_DEFAULT, all.data()};
    return type_from_spec(&type_, &spec);
  }

  // A new instance owning `state` and sharing `live`. Needs the interpreter lock.
  static OwnedRef wrap(PyTypeObject* tp, std::unique_ptr<TestSessionState<Types>> state,
                       std::shared_ptr<SessionJ4> live = nullptr) {
    Object* obj = PyObject_New(Object, tp);
    if (obj == nullptr) throw PyErrAlreadySet();
    new (&obj->head.j4) std::shared_ptr<SessionJ4>(std::move(live));
    obj->state = state.release();
    return OwnedRef::steal(reinterpret_cast<PyObject*>(obj));
  }

 private:
  static TestSessionCore<Types>& core(PyObject* self) {
    TestSessionState<Types>* s = reinterpret_cast<Object*>(self)->state;
    if (s == nullptr || !s->core) throw InternalError("the session object has no engine session");
    return *s->core;
  }


  static PyObject* finish_load(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      core(self).finish_load();
      return py_none();
    });
  }

  static PyObject* finish_collect(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py_entry([&]() -> PyObject* {
      static const char* names[] = {"test_infos", "deselected", "errors", "collect_reports", nullptr};
      PyObject *infos = Py_None, *deselected = Py_None, *errors = Py_None, *reports = Py_None;
      if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:finish_collect", const_cast<char**>(names), &infos,
                                       &deselected, &errors, &reports))
        throw PyErrAlreadySet();
      core(self).finish_collect(convert_finish_collect_args(infos, deselected, errors, reports));
      return py_none();
    });
  }

  static PyObject* run(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      core(self).run();
      return py_none();
    });
  }

  static PyObject* get_exit_status(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      TestSessionState<Types>* s = reinterpret_cast<Object*>(self)->state;
      int32_t status = core(self).get_exit_status(s->release_python_refs);
      s->ended = true;
      return PyLong_FromLong(status);
    });
  }

  static PyObject* get_worker_nums(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      std::vector<uint64_t> nums = core(self).get_worker_nums();
      OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
      for (uint64_t n : nums) {
        OwnedRef v = OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(n)));
        check_py(PyList_Append(list.get(), v.get()));
      }
      return list.release();
    });
  }

  static PyObject* is_master_node(PyObject* self, void*) {
    return py_entry([&]() -> PyObject* { return PyBool_FromLong(core(self).is_master_node() ? 1 : 0); });
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Ending the engine session (its threads, its children) is get_exit_status's work: an
    // object dropped before that leaves the session alive for the rest of the process.
    Object* obj = reinterpret_cast<Object*>(self);
    if (obj->state != nullptr && !obj->state->ended) (void)obj->state->core.release();
    delete std::exchange(obj->state, nullptr);
    obj->head.j4.~shared_ptr();
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  static PyType_Slot* slots() {
    static PyMethodDef own[] = {
        {"finish_load", finish_load, METH_NOARGS, "finish_load($self)\n--\n\n"},
        {"finish_collect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finish_collect)),
         METH_VARARGS | METH_KEYWORDS,
         "finish_collect($self, *, test_infos=None, deselected=None, errors=None, collect_reports=None)\n--\n\n"
         "Finish collection. Called by the spawner with either test_infos (success) or error + reports (failure)."},
        {"get_exit_status", get_exit_status, METH_NOARGS, "get_exit_status($self)\n--\n\n"},
        {"run", run, METH_NOARGS, "run($self)\n--\n\n"},
        {"get_worker_nums", get_worker_nums, METH_NOARGS, "get_worker_nums($self)\n--\n\n"},
        {"start_otel_span", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_start_otel_span)),
         METH_FASTCALL | METH_KEYWORDS, "start_otel_span($self, otel_span, _py_baggage)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    // The lifecycle methods, then the ones every session class shares.
    static PyMethodDef* methods =
        join_method_tables({own, session_methods(), session_span_methods(),
                            TestSessionMethods<Types, Object>::methods(), run_context_methods()});
    static PyGetSetDef own_getset[] = {
        {"is_master_node", is_master_node, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyGetSetDef* getset = join_getset_tables(
        {own_getset, TestSessionMethods<Types, Object>::getset(), shared_config_getset(), test_config_getset()});
    static PyType_Slot slots[] = {
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {0, nullptr},
    };
    return slots;
  }

  static inline PyTypeObject* type_ = nullptr;
};

}  // namespace vorn::j4
