// Whether a baseline's outcome of a test that recorded no coverage still holds. A test that
// the skip marks or unittest skip decorators written in its source skipped, or one that passed
// running no project code (a doctest of a class), leaves nothing for the walk to reach; its
// outcome is reused only while nothing that decided it can have changed.
#pragma once

namespace vorn::pgraph {
class CoverageSpan;
class PGraphDiff;
}  // namespace vorn::pgraph

namespace vorn::run {

// True when `test` (a test span of `diff`'s baseline) was skipped by such a skip
// (SKIPPED_BY_CONFIG) or passed (OK), and its module, the packages and conftest.py files above
// it, and every module these imported in the baseline (transitively) are unchanged: a skip's
// condition or a doctest, evaluated in that code, comes out the same. Anything it cannot place
// (no module for the test id) is false.
bool uncovered_outcome_holds(const pgraph::PGraphDiff& diff, const pgraph::CoverageSpan& test);

}  // namespace vorn::run
