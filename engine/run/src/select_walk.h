// How the master drives the program-graph walk over one baseline: which tests the baseline
// itself selects, which changes are walked and in what order, and the program-load check.
// A test that a change may affect is never left out: where the graph cannot tell, the test
// is required.
#pragma once

#include <string>
#include <vector>

#include "pgraph/pgraph_diff.h"
#include "pgraph/pgraph_walker.h"
#include "pgraph/usage_index.h"

namespace vorn::run {

// Result classes of a baseline test.
bool result_good(pgraph::SpanResult r);
bool result_failed(pgraph::SpanResult r);
bool result_unhealthy(pgraph::SpanResult r);
bool result_reusable(pgraph::SpanResult r);
bool result_rerun_unhealthy(pgraph::SpanResult r);

struct BaselineWalk {
  pgraph::PGraphDiff& diff;
  const pgraph::UsageIndex& index;
  pgraph::PGraphWalker& walker;
  pgraph::PGraphWalkHandler& handler;
  bool primary = false;  // forced baselines and the job's own branch
  // The caller already selected the tests whose outcome cannot be reused (a rerun).
  bool outcomes_seeded = false;
};

// Seeds the walk from the baseline's outcomes and every change the diff found.
void select_modified(BaselineWalk& w);

// When the changes reached a reusable "program.load" span, every test of the baseline is
// required ("Program load coverage changed: {}"); true then. Only the first such span counts.
bool program_load_check(BaselineWalk& w);

// Every test of the baseline required with `reason`: the baseline cannot exclude any test
// (a changed file the graphs do not cover, a commit that cannot be compared with).
void require_all(BaselineWalk& w, const std::string& reason);

// Whether the diff found any change of code: a changed unit, a deleted module, a changed
// binding, a changed binary module.
bool code_changed(const pgraph::PGraphDiff& diff);

// A test that started a process the engine may not have followed (a child interpreter run
// outside the project, or with the run context dropped from its environment) ran code no
// record names, in any module: on any change it is required, as are the tests calling a
// fixture that started one, or a followed child that did. A test span recorded before its
// process watched what it started counts as one that did. Returns the spans walked from.
size_t select_unfollowed_processes(BaselineWalk& w);

// A conftest.py of the current run that the baseline did not have applies to every test
// below its directory. `live_paths`: the current graph's source module paths.
void require_below_added_conftests(BaselineWalk& w, const std::vector<std::string>& live_paths);

}  // namespace vorn::run
