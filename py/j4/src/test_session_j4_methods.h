// The run-lifecycle methods and attributes of the session class beyond the engine slot's own
// (finish_load, finish_collect, run, get_exit_status, get_worker_nums): preloading and loading,
// the run settings, the vassal's collect filter, the master's wait for its vassal's
// collection, the queries the plugin makes on the way, log tailing and the telemetry flush.
//
// The parts that only need the live session (`SessionObject` head) are plain functions and
// tables that every session class may take; the parts that reach the engine session are
// written over the `Types` bundle and the class's instance layout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/init_j4.h"
#include "j4/session_j4.h"
#include "j4/session_methods.h"
#include "j4/test_session_j4.h"
#include "py_source/py_session.h"
#include "run/master.h"

namespace vorn::j4 {

template <class Types>
struct TestSessionState;

// ---- over the live session alone ----

// preload's selection scope from pytest's early configuration: the collection arguments (or
// the ini value "testpaths"), the ignored paths (canonicalised where possible) and whether the
// engine mirrors pytest's sys.path insertion. Throws PyErrAlreadySet with the Python error.
py_source::SelectScope select_scope_from(PyObject* early_config);
// Hands the scope to the engine Python session, then scans the installed packages.
void preload_session(SessionJ4& session, py_source::SelectScope scope);
// load's first steps: the sys.path directories the module environment does not know yet join
// its import directories (one outside every project and external directory only warns).
// Throws PyErrAlreadySet (the reading of sys.path, OSError of an absolute path).
void add_sys_path_dirs(SessionJ4& session);

// The list of str that tail_logs takes; the argument error names `patterns`.
std::vector<std::string> tail_patterns(PyObject* patterns);
// Starts the process-wide log collector (replacing a running one) with the interpreter lock
// given up.
void tail_logs(std::vector<std::string> patterns);
// Asks the telemetry sender to write everything now and waits for it (interpreter lock held).
void flush_telemetry();
// The termination signal (SIGINT, SIGTERM) this process caught, or 0.
int received_signal();

// get_subproc_init, format_run_context and get_config_fingerprint: the methods both session
// classes share (null-terminated).
PyMethodDef* run_context_methods();
// collect_caches and distributed_coverage (both classes), forward_pytest_reports (the test
// session; read-write), null-terminated.
PyGetSetDef* shared_config_getset();
PyGetSetDef* test_config_getset();

// ---- over the engine session ----

// What get_collect_filter keeps of the load plan.
struct CollectFilter {
  bool filter = false;
  std::vector<std::string> paths;
};

// What wait_for_vassal_collect hands out: the master's count, a failed collection's reports
// (once), the number of deselected tests, the number of tests the run holds, of tests collected
// and of tests the run will report, and the job's page (empty: none).
struct VassalCollect {
  uint64_t count = 0;
  std::optional<std::vector<uint8_t>> failed_reports;
  uint64_t deselected = 0;
  uint64_t tests = 0;
  uint64_t collected = 0;
  uint64_t scheduled = 0;
  std::string job_url;
};

// How the methods reach the records of a `Types` bundle: the collect filter of its load plan,
// and the master's wait for its own vassal (none: the session is not the master).
template <class Types>
struct EngineSessionTraits;

template <>
struct EngineSessionTraits<run::SessionTypes> {
  static CollectFilter collect_filter(const live::LoadPlan& plan) { return {plan.collect_filter, plan.collect_paths}; }
  static std::optional<VassalCollect> wait_for_vassal(run::TestSession& session) {
    auto* master = dynamic_cast<run::MasterSession*>(&session);
    if (master == nullptr) return std::nullopt;
    run::MasterSession::Collected c = master->wait_for_vassal();
    return VassalCollect{c.workers,   std::move(c.failed_reports), c.deselected, c.tests,
                         c.collected, c.scheduled,                  std::move(c.job_url)};
  }
};

// The wait on any session: "session poisoned" for the placeholder, an internal error for a
// session that is not the master.
template <class Types>
VassalCollect wait_for_vassal_collect(run::BasicTestSession<Types>& session) {
  if (session.type() == run::SessionType::Poisoned) throw InternalError("session poisoned");
  std::optional<VassalCollect> c = EngineSessionTraits<Types>::wait_for_vassal(session);
  if (!c) {
    throw InternalError(fmt::format("wait_for_vassal_collect needs the master session, not the {}",
                                    run::session_type_name(session.type())));
  }
  return std::move(*c);
}

// One task context per worker of `range`, in order; a worker whose number is a multiple of
// `workers_per_node` is its node's main worker (0 per node: internal error).
std::vector<std::shared_ptr<run::TaskContext>> early_init_tasks(run::WorkerRange range, uint64_t workers_per_node);

OwnedRef collect_filter_tuple(const CollectFilter& f);
OwnedRef vassal_collect_tuple(const VassalCollect& c);

// The methods of the class over `Object` (its head a `SessionObject`, then `state`, a
// `TestSessionState<Types>*`).
template <class Types, class Object>
class TestSessionMethods {
 public:
  static PyMethodDef* methods() {
    static PyMethodDef own[] = {
        {"preload", fast(preload), METH_FASTCALL | METH_KEYWORDS, "preload($self, early_config)\n--\n\n"},
        {"load", load, METH_NOARGS, "load($self)\n--\n\n"},
        {"set_load_config", fast(set_load_config), METH_FASTCALL | METH_KEYWORDS,
         "set_load_config($self, autoload_paths)\n--\n\n"},
        {"get_collect_filter", get_collect_filter, METH_NOARGS, "get_collect_filter($self)\n--\n\n"},
        {"flush", flush, METH_NOARGS, "flush($self)\n--\n\n"},
        {"received_signal", received_signal_method, METH_NOARGS,
         "received_signal($self)\n--\n\nThe signal (SIGINT, SIGTERM) that ended the run, or None."},
        {"tail_logs", fast(tail_logs_method), METH_FASTCALL | METH_KEYWORDS,
         "tail_logs($self, patterns)\n--\n\n"
         "Tail sidecar service logs (mariadb, redis, postgres, ...) for the life\n"
         "of this session. Called from a project's vorn_autoload.py, which runs\n"
         "once in this process before the first conftest."},
        {"wait_for_vassal_collect", wait_for_vassal, METH_NOARGS, "wait_for_vassal_collect($self)\n--\n\n"},
        {"create_dag", create_dag, METH_NOARGS, "create_dag($self)\n--\n\n"},
        {"start_early_init", fast(start_early_init_method), METH_FASTCALL | METH_KEYWORDS,
         "start_early_init($self, dag)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    return own;
  }

  static PyGetSetDef* getset() {
    static PyGetSetDef own[] = {
        {"profile", profile, nullptr, nullptr, nullptr},
        {"workers_per_node", workers_per_node, nullptr, nullptr, nullptr},
        {"parallel_config", parallel_config, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return own;
  }

 private:
  using Session = run::BasicTestSession<Types>;

  template <class F>
  static PyCFunction fast(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
  }

  static TestSessionState<Types>& state(PyObject* self) {
    TestSessionState<Types>* s = reinterpret_cast<Object*>(self)->state;
    if (s == nullptr || !s->core) throw InternalError("the session object has no engine session");
    return *s;
  }


  static PyObject* arg(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v = nullptr;
    if (!parse_args(spec, args, nargs, kwnames, &v)) throw PyErrAlreadySet();
    return v;
  }

  static PyObject* preload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py_entry([&]() -> PyObject* {
      PyObject* early_config = arg({"preload()", {"early_config"}}, args, nargs, kwnames);
      SessionJ4& live = session_of(self);
      preload_session(live, select_scope_from(early_config));
      return py_none();
    });
  }

  static PyObject* load(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      TestSessionState<Types>& s = state(self);
      add_sys_path_dirs(session_of(self));
      s.core->load();
      return py_none();
    });
  }

  static PyObject* set_load_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py_entry([&]() -> PyObject* {
      PyObject* obj = arg({"set_load_config()", {"autoload_paths"}}, args, nargs, kwnames);
      TestSessionState<Types>& s = state(self);
      SessionJ4& live = session_of(self);
      std::vector<std::filesystem::path> paths = autoload_path_list(obj);
      run::LoadConfig config;
      {
        py_source::PySessionLock::Guard g = live.lock();
        config = load_config_for(paths, g->workspace(), s.profile, live.config()->run.incremental_line_coverage);
      }
      s.core->set_load_config(std::move(config));
      return py_none();
    });
  }

  static PyObject* get_collect_filter(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      CollectFilter f = state(self).core->slot().in_place(
          true, [](Session& s) { return EngineSessionTraits<Types>::collect_filter(s.get_load_plan()); });
      return collect_filter_tuple(f).release();
    });
  }

  static PyObject* wait_for_vassal(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      VassalCollect c =
          state(self).core->slot().in_place(true, [](Session& s) { return wait_for_vassal_collect<Types>(s); });
      return vassal_collect_tuple(c).release();
    });
  }

  static PyObject* create_dag(PyObject* self, PyObject*) {
    return py_entry([&]() -> PyObject* {
      (void)session_of(self);
      return new_dag().release();
    });
  }

  static PyObject* start_early_init_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return py_entry([&]() -> PyObject* {
      PyObject* dag = arg({"start_early_init()", {"dag"}}, args, nargs, kwnames);
      if (!PyObject_TypeCheck(dag, dag_type())) {
        PyErr_Format(PyExc_TypeError, "argument 'dag': '%s' object cannot be converted to 'Dag'",
                     Py_TYPE(dag)->tp_name);
        throw PyErrAlreadySet();
      }
      TestSessionState<Types>& s = state(self);
      OwnedRef keep = OwnedRef::borrow(dag);  // the range query gives the interpreter lock up
      run::WorkerRange range = s.core->slot().in_place(true, [](Session& e) { return e.get_worker_range(); });
      std::vector<std::shared_ptr<run::TaskContext>> tasks = early_init_tasks(range, s.parallel.workers_per_node);
      return start_early_init(dag, tasks).release();
    });
  }

  static PyObject* tail_logs_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py_entry([&]() -> PyObject* {
      tail_logs(tail_patterns(arg({"tail_logs()", {"patterns"}}, args, nargs, kwnames)));
      return py_none();
    });
  }

  static PyObject* flush(PyObject*, PyObject*) {
    return py_entry([&]() -> PyObject* {
      flush_telemetry();
      return py_none();
    });
  }

  static PyObject* received_signal_method(PyObject*, PyObject*) {
    return py_entry([&]() -> PyObject* {
      const int sig = received_signal();
      if (sig == 0) return py_none();
      return PyLong_FromLong(sig);
    });
  }

  static PyObject* profile(PyObject* self, void*) {
    return py_entry([&]() -> PyObject* {
      const std::string& p = state(self).profile;
      if (p.empty()) return py_none();
      return PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
    });
  }

  static PyObject* workers_per_node(PyObject* self, void*) {
    return py_entry([&]() -> PyObject* { return PyLong_FromUnsignedLongLong(state(self).parallel.workers_per_node); });
  }

  static PyObject* parallel_config(PyObject* self, void*) {
    return py_entry([&]() -> PyObject* {
      auto [per_node, firsts] = state(self).parallel.to_tuple();
      OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
      for (uint64_t n : firsts) {
        OwnedRef v = OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(n)));
        check_py(PyList_Append(list.get(), v.get()));
      }
      return Py_BuildValue("(KN)", static_cast<unsigned long long>(per_node), list.release());
    });
  }
};

}  // namespace vorn::j4
