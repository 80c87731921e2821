#include "run/test_planner.h"

namespace vorn::run {

nanoseconds TestWorkPlanner::plan_time(const scheduler::Task& t) {
  auto it = test_tasks_.find(t.def);
  // A task the test model did not make (none in a test run) is planned by its own estimate.
  if (it == test_tasks_.end()) return t.def->max_expected_time();
  return it->second->plan_time(state_);
}

}  // namespace vorn::run
