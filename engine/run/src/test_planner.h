// The bisecting planner with a test's fixtures counted once per worker: a worker that runs
// several tests sharing a module- or session-scoped fixture pays its set-up once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "run/test_def.h"
#include "scheduler/planner.h"

namespace vorn::run {

class TestWorkPlanner : public scheduler::BisectPlanner {
 public:
  explicit TestWorkPlanner(const absl::flat_hash_map<const scheduler::TaskDef*, const TestTaskDef*>& test_tasks)
      : test_tasks_(test_tasks) {}

  // Precomputes, for the tasks in this order, which earlier test last paid each fixture, so
  // that each search step adds times without set operations; the times equal
  // `TestTaskDef::plan_time`'s.
  void split(scheduler::RangesPlan& plan, std::span<scheduler::Task* const> tasks, nanoseconds resolution,
             bool commit) override;

 protected:
  nanoseconds plan_time(const scheduler::Task& t) override;
  void new_worker() override {
    state_.reset();
    worker_start_pending_ = true;
  }
  // A test's time depends on what ran before it on the same worker.
  bool fixed_plan_times() const override { return false; }
  std::string fixture_text(const scheduler::Task& t) override;
  // Task k on a worker whose range starts at task `first`, after an earlier test there paid
  // one of its fixtures.
  nanoseconds slow_time(size_t k, size_t first) override;

 private:
  // Every task handed to this planner was made by the test model.
  const TestTaskDef& test_task(const scheduler::Task& t) const;
  // The position of `t` in the split's task list, or npos.
  size_t position(const scheduler::Task& t);
  struct TaskSpan;
  // The span's tests on a worker whose first test (flat index) is `worker_first`.
  nanoseconds sum_from(const TaskSpan& span, int64_t worker_first) const;

  struct PaidFixture {
    int64_t last_paid;  // flat index of the test that last paid it in the same scope run, or -1
    nanoseconds duration;
  };
  struct FlatTest {
    nanoseconds base{0};       // own time and function-scoped fixtures
    uint32_t first_fixture = 0;  // into `paid_`
    uint32_t n_fixtures = 0;
  };
  struct TaskSpan {
    uint32_t first_test = 0;  // into `flat_`
    uint32_t n_tests = 0;
    bool discovery = false;
    // The time when the worker started at or before every earlier test that paid one of its
    // fixtures (the common case while packing): the slow sum is needed only below that.
    nanoseconds paid_time{0};
    int64_t earliest_payer = INT64_MAX;
    nanoseconds discovery_time{0};
  };

  const absl::flat_hash_map<const scheduler::TaskDef*, const TestTaskDef*>& test_tasks_;
  FixturePlanState state_;
  std::span<scheduler::Task* const> tasks_;
  std::vector<TaskSpan> spans_;
  std::vector<FlatTest> flat_;
  std::vector<PaidFixture> paid_;
  std::vector<uint32_t> task_of_;  // flat test -> its task's position
  std::vector<const TestTaskDef*> defs_;  // per task of the split
  absl::flat_hash_map<const scheduler::Task*, size_t> index_;
  size_t cursor_ = 0;
  int64_t worker_first_test_ = 0;
  bool worker_start_pending_ = true;
  bool precomputed_ = false;
};

}  // namespace vorn::run
