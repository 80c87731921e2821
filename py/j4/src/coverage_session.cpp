#include "j4/coverage_session.h"

#include <string_view>

#include "j4/bind/internal_error.h"
#include "j4/j4_loader.h"
#include "pgraph/span_flags.h"

namespace vorn::j4 {
namespace {

// Written under the interpreter lock, by the session's construction and destruction.
std::shared_ptr<SessionLink> g_link;

}  // namespace

void PySessionLockable::lock() {
  // One hold at a time: the engine takes it around a single step.
  if (guard_) throw InternalError("PySessionLockable locked twice");
  guard_.emplace(lock_py_session(session_));
}

void PySessionLockable::unlock() { guard_.reset(); }

void set_active_coverage_session(CoverageSession* session) {
  if (g_link) g_link->session = nullptr;
  if (session == nullptr) return;
  g_link = std::make_shared<SessionLink>();
  g_link->session = session;
  // Its probes record module-level values where their lines read them.
  pgraph::line_reads_recorded();
}

namespace {

// `vorn.sensor.started.may_run_python`, when the package is there: a program that is no Python
// interpreter cannot run the project's code. Set once, before the hook; never released.
PyObject* g_may_run_python = nullptr;

bool may_run_python(const char* event, PyObject* args) {
  if (g_may_run_python == nullptr) return true;
  // The start may be raising already; the filter must neither see nor lose that exception.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallFunction(g_may_run_python, "sO", event, args);
  int verdict = 1;
  if (r != nullptr) {
    verdict = PyObject_IsTrue(r);
    Py_DECREF(r);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return verdict != 0;
}

// Runs on every audit event of the process: a few byte compares.
int count_process_starts(const char* event, PyObject* args, void*) {
  // (os.spawn* runs os.fork and os.exec here; "os.spawn" and "os.startfile" are Windows' own.)
  static constexpr std::string_view kStarts[] = {"subprocess.Popen", "os.system", "os.posix_spawn",
                                                 "os.exec",          "os.fork",   "os.forkpty"};
  const std::string_view e(event);
  if (!e.starts_with("os.") && !e.starts_with("subprocess.")) return 0;
  for (std::string_view s : kStarts)
    if (e == s) {
      if (may_run_python(event, args)) pgraph::process_started();
      break;
    }
  return 0;
}

}  // namespace

void watch_started_processes() {
  if (pgraph::processes_watched()) return;
  if (PyObject* mod = PyImport_ImportModule("vorn.sensor.started")) {
    g_may_run_python = PyObject_GetAttrString(mod, "may_run_python");
    Py_DECREF(mod);
  }
  PyErr_Clear();
  if (PySys_AddAuditHook(count_process_starts, nullptr) != 0) {
    PyErr_Clear();
    return;
  }
  pgraph::watch_processes();
}

CoverageSession* active_coverage_session() { return g_link ? g_link->session : nullptr; }

const std::shared_ptr<SessionLink>& active_coverage_link() { return g_link; }

CoverageSession& require_coverage_session() {
  CoverageSession* s = active_coverage_session();
  if (s == nullptr) throw InternalError("SessionJ4 not installed");
  return *s;
}

}  // namespace vorn::j4
