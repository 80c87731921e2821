// The bisecting planner with a test's fixtures counted once per worker: a worker that runs
// several tests sharing a module- or session-scoped fixture pays its set-up once.
#pragma once

#include "run/test_registry.h"
#include "scheduler/planner.h"

namespace vorn::run {

class TestWorkPlanner : public scheduler::BisectPlanner {
 public:
  explicit TestWorkPlanner(const absl::flat_hash_map<const scheduler::TaskDef*, const TestTaskDef*>& test_tasks)
      : test_tasks_(test_tasks) {}

 protected:
  nanoseconds plan_time(const scheduler::Task& t) override;
  void new_worker() override { state_.reset(); }
  // A test's time depends on what ran before it on the same worker.
  bool fixed_plan_times() const override { return false; }
  std::string fixture_text(const scheduler::Task& t) override;

 private:
  // Every task handed to this planner was made by the test model.
  const TestTaskDef& test_task(const scheduler::Task& t) const;
  const absl::flat_hash_map<const scheduler::TaskDef*, const TestTaskDef*>& test_tasks_;
  FixturePlanState state_;
};

}  // namespace vorn::run
