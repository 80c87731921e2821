// Whether a baseline's skip of a test still holds. A test that a skip or skipif mark skipped
// ran no project code, so no change can reach it through the walk; its skip is reused only
// while nothing that decided it can have changed.
#pragma once

namespace vorn::pgraph {
class CoverageSpan;
class PGraphDiff;
}  // namespace vorn::pgraph

namespace vorn::run {

// True when `test` (a test span of `diff`'s baseline) was skipped by its marks and its
// module, the packages and conftest.py files above it, and every module these imported in
// the baseline (transitively) are unchanged: the marks' conditions, evaluated in that code,
// come out the same. Anything it cannot place (no module for the test id) is false.
bool mark_skip_holds(const pgraph::PGraphDiff& diff, const pgraph::CoverageSpan& test);

}  // namespace vorn::run
