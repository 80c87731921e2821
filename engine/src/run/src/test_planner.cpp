#include "run/test_planner.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"

namespace vorn::run {

const TestTaskDef& TestWorkPlanner::test_task(const scheduler::Task& t) const {
  auto it = test_tasks_.find(t.def);
  if (it == test_tasks_.end()) fatal(fmt::format("task {} has no test task definition", t.def->name));
  return *it->second;
}

nanoseconds TestWorkPlanner::plan_time(const scheduler::Task& t) { return test_task(t).plan_time(state_); }

std::string TestWorkPlanner::fixture_text(const scheduler::Task& t) {
  const TestTaskDef& d = test_task(t);
  if (const auto* one = std::get_if<TestTaskTest>(&d.v)) {
    std::string out;
    for (const TestFixture* f : one->test->fixtures) {
      if (!out.empty()) out += ", ";
      out += format_duration_debug(f->duration);
    }
    return out;
  }
  if (const auto* g = std::get_if<TestTaskGroup>(&d.v)) return fmt::format("{} tests", g->group.tests.size());
  return "";
}

}  // namespace vorn::run
