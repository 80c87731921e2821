// The middle of the session class's construction: the session context, the process-wide
// handlers, the saved interpreter settings and the options applied to the session settings,
// up to what the engine build needs beyond the context.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "j4/session_init.h"
#include "j4/session_j4.h"
#include "j4/test_session_j4.h"
#include "j4/test_session_j4_type.h"
#include "run/session_builder.h"
#include "scheduler/parallel.h"

namespace vorn::j4 {

// What the options give the engine build beyond the session context.
struct EngineBuildSettings {
  std::string profile;  // the option's, else the CI metadata's
  scheduler::ParallelConfig parallel;
  std::vector<std::string> baseline;
  bool no_baseline = false;
  bool rerun_unhealthy = false;
  bool threaded_workers = false;
  std::optional<CovExport> cov_export;
};

// Seams of `apply_session_options`: the parallel layout for an explicit worker count, and the
// job a discovery option names (its id). Both throw vorn::Error.
struct OptionSeams {
  std::function<scheduler::ParallelConfig(std::optional<uint64_t>)> parallel = scheduler::ParallelConfig::create;
  // Split in two so that a client failure and a lookup failure read differently.
  std::function<std::function<Uuid(const std::string&)>(const env::RoleConfig&)> discovery_client;
};
OptionSeams default_option_seams();

// Applies the options to the context's unshared session configuration and run-flag overrides.
// Errors are Python's RuntimeError (PyErrAlreadySet) with the option's message; a shared
// configuration is the internal error "session config already shared".
EngineBuildSettings apply_session_options(SessionCtx& ctx, SessionOptions options, const OptionSeams& seams);

// Steps after the first ones: the session context, the thread tracer and the crash handler
// (once per process), the saved interpreter settings, the remaining options, the Python
// traceback collector. Throws PyErrAlreadySet.
struct PreparedConstruction {
  std::shared_ptr<SessionCtx> ctx;
  EngineBuildSettings settings;
};
PreparedConstruction prepare_construction(const ConstructionStart& start, const OptionSeams& seams);

// The live session's spans as the callbacks and the forker reach them (through the process's
// coverage session). Stateless: one instance serves the process.
LiveSpans& session_spans();

// The end of construction around the engine's Python session: the live session over it, put
// into both slots; process-wide coverage switched through the probes; the console logger
// (when the tracer settings capture the console). Needs the interpreter lock.
std::shared_ptr<SessionJ4> install_live_session(std::shared_ptr<py_source::PySessionLock> py_session, LiveSlot& hooks_slot,
                                                LiveSlot& forker_slot);

// The engine bootstrap's bundle from the prepared construction; the session configuration
// moves into it (the bundle must hold it alone).
run::SessionBuilder session_builder_from(PreparedConstruction& prepared);

// The module's class "TestSessionJ4" over the engine's records. Null with the Python error set.
PyTypeObject* test_session_j4_type();

// What the engine build gives construction: the engine session and the engine's Python session
// the live session is made over.
template <class Types>
struct EngineBuilt {
  std::unique_ptr<run::BasicTestSession<Types>> session;
  std::shared_ptr<py_source::PySessionLock> py_session;
};
template <class Types>
using EngineBuildFn = std::function<EngineBuilt<Types>(PreparedConstruction&, std::shared_ptr<run::IForker>,
                                                       std::shared_ptr<run::SessionHooks>)>;

// The whole construction: the first steps, the prepared context, the hooks and the forker with
// empty slots, the engine build, the role, the live session in both slots, the new object of
// class `tp`. Throws PyErrAlreadySet (or an error py_entry converts). Needs the interpreter lock.
template <class Types>
OwnedRef construct_test_session(
    PyTypeObject* tp, PyObject* early_config, PyObject* session_hooks, const EngineBuildFn<Types>& build,
    std::function<std::optional<typename Types::CoverageStatsReport>()> collection_stats,
    const OptionSeams& seams = default_option_seams()) {
  ConstructionStart start = start_construction(early_config);
  PreparedConstruction prepared = prepare_construction(start, seams);
  auto state = std::make_unique<TestSessionState<Types>>();
  state->hooks = std::make_shared<J4SessionHooks>(OwnedRef::borrow(session_hooks));
  state->forker = std::make_shared<ForkerJ4>();
  state->profile = prepared.settings.profile;
  state->parallel = prepared.settings.parallel;
  EngineBuilt<Types> built = build(prepared, state->forker, state->hooks);
  if (!built.session || !built.py_session) throw InternalError("the engine build gave no session");
  state->core = std::make_unique<TestSessionCore<Types>>(std::move(built.session), prepared.settings.cov_export,
                                                         std::move(collection_stats));
  std::shared_ptr<SessionJ4> live =
      install_live_session(std::move(built.py_session), state->hooks->slot(), state->forker->slot());
  state->release_python_refs = [weak = std::weak_ptr<SessionJ4>(live)] {
    if (std::shared_ptr<SessionJ4> j4 = weak.lock()) j4->release_python_refs();
  };
  return TestSessionClass<Types>::wrap(tp, std::move(state), std::move(live));
}

}  // namespace vorn::j4
