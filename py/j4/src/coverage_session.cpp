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

// Runs on every audit event of the process: a few byte compares.
int count_process_starts(const char* event, PyObject*, void*) {
  // (os.spawn* runs os.fork and os.exec here; "os.spawn" and "os.startfile" are Windows' own.)
  static constexpr std::string_view kStarts[] = {"subprocess.Popen", "os.system", "os.posix_spawn",
                                                 "os.exec",          "os.fork",   "os.forkpty"};
  const std::string_view e(event);
  if (!e.starts_with("os.") && !e.starts_with("subprocess.")) return 0;
  for (std::string_view s : kStarts)
    if (e == s) {
      pgraph::process_started();
      break;
    }
  return 0;
}

}  // namespace

void watch_started_processes() {
  if (pgraph::processes_watched()) return;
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
