// What spans, probes and the asyncio and twisted functions need of the live Python session:
// the engine Python session and its arena, the imported asyncio task classes, and a link that
// objects outliving the session keep. The live session implements it and installs itself;
// tests install a small one over a real engine Python session.
//
// The link: spans and probes hold a shared `SessionLink` to the session that made them, not the
// process's active session. The session clears it when it goes, so a late release finishes
// nothing rather than going through a freed session or a later session's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "py_source/py_session_types.h"
#include "run/run_context.h"

namespace vorn::graph_serde {
class StableAlloc;
}

namespace vorn::j4 {

struct SessionImports;

class CoverageSession {
 public:
  virtual ~CoverageSession() = default;
  virtual const py_source::PySessionRef& py_session() const = 0;
  // The engine Python session's arena (collectors of code units are made in it).
  virtual graph_serde::StableAlloc& arena() const = 0;
  // The standard-library objects the session fetched (asyncio's task classes among them).
  virtual const SessionImports& imports() const = 0;
};

struct SessionLink {
  CoverageSession* session = nullptr;  // read and cleared under the interpreter lock
};

// The engine Python session's lock for the run context's collector paths: through
// `lock_py_session`, which gives up the interpreter lock while another thread holds it.
class PySessionLockable final : public run::SessionLockable {
 public:
  explicit PySessionLockable(const py_source::PySessionRef& session) : session_(session) {}
  void lock() override;
  void unlock() override;

 private:
  const py_source::PySessionRef& session_;
  std::optional<py_source::PySessionLock::Guard> guard_;
};

// Installs `session` as the process's coverage session with a new link, or (null) clears the
// current link. Needs the interpreter lock.
void set_active_coverage_session(CoverageSession* session);
CoverageSession* active_coverage_session();
// The link of the active session (its `session` null once the session went); null before any.
const std::shared_ptr<SessionLink>& active_coverage_link();
// The active session; throws InternalError "SessionJ4 not installed" when there is none.
CoverageSession& require_coverage_session();

// From now on the process counts the processes its code starts (an audit hook: programs run,
// execs, spawns, forks), and spans started afterwards say whether theirs did. Once per process
// (a forked child keeps the hook); needs the interpreter lock. Raises nothing: a hook the
// interpreter refuses leaves the spans unwatched.
void watch_started_processes();

}  // namespace vorn::j4

namespace vorn::j4 {

class SessionJ4;

// The live session as the coverage session of the process (and its probe factory); called when
// the session is built, and when it goes. Need the interpreter lock.
void attach_coverage_session(const std::shared_ptr<SessionJ4>& session);
void detach_coverage_session(const SessionJ4* session);

}  // namespace vorn::j4
