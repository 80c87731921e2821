// The engine build of the module's session class: the bootstrap (job, election) over the
// production roles. The master is built over the process's Python session
// (`SessionMasterProcess`) with the run's selection (`TestSelector`); a vassal node over
// `SessionVassalProcess`. Each role's Python session is made here, after the election has
// filled in the job and the master address; the engine keeps only a plain handle to it
// (`PySessionRef`), the live session owns it.
#pragma once

#include <memory>

#include "j4/test_session_j4_build.h"
#include "run/master.h"
#include "run/session_builder.h"

namespace vorn::j4 {

// The bootstrap's seams for the roles. The Python session a seam builds is stored in
// `py_session`, which must outlive the seams' use (the build).
run::BootstrapSeams<run::SessionTypes> engine_seams(std::shared_ptr<SessionCtx> ctx, const EngineBuildSettings& settings,
                                                    std::shared_ptr<py_source::PySessionLock>& py_session);

// Step 14 of the construction: `run::build` over `engine_seams`. Throws vorn::Error (the
// bootstrap's, the roles'); may end the process (a lost re-announce, a session that stayed
// finished). Needs the interpreter lock.
EngineBuilt<run::SessionTypes> build_engine_session(PreparedConstruction& prepared, std::shared_ptr<run::IForker> forker,
                                                    std::shared_ptr<run::SessionHooks> hooks);

}  // namespace vorn::j4
