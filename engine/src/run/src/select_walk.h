// How the master drives the program-graph walk over one baseline: which tests the baseline
// itself selects, which changes are walked and in what order, and the program-load check.
// A test that a change may affect is never left out: where the graph cannot tell, the test
// is required.
#pragma once

#include <string>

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
};

// Seeds the walk from the baseline's outcomes and every change the diff found.
void select_modified(BaselineWalk& w);

// When the changes reached a reusable "program.load" span, every test of the baseline is
// required ("Program load coverage changed: {}"); true then. Only the first such span counts.
bool program_load_check(BaselineWalk& w);

}  // namespace vorn::run
