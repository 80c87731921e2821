// The run estimate made from the baselines' tests before collection, and the job report's
// test counts.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "scheduler/planner.h"
#include "scheduler/task.h"

namespace vorn::live {
struct LoadPlan;
}
namespace vorn::scheduler {
struct JobReport;
struct ParallelConfig;
}  // namespace vorn::scheduler

namespace vorn::run {

class TestRegistry;
using std::chrono::nanoseconds;

// Plans every registered test over all workers: (plan of the selected tests, plan of all).
// `log_selected` logs the selected plan, else the full one.
std::pair<scheduler::RangesPlan, scheduler::RangesPlan> simulate(const TestRegistry& registry,
                                                                 const scheduler::SchedulerSettings& settings,
                                                                 const scheduler::ParallelConfig& config,
                                                                 bool log_selected);

struct RunEstimate {
  nanoseconds default_time{0};                      // zero: no test known
  std::optional<nanoseconds> estimated_duration;    // absent: no test known
  std::optional<std::pair<scheduler::RangesPlan, scheduler::RangesPlan>> plans;  // (selected, all)
};

// After the baselines are loaded: sets the report's `total_files` and, when the registry knows
// a test, its `eta` and the counts of `update_job_report(true)`.
RunEstimate estimate_run(TestRegistry& registry, const live::LoadPlan& load_plan,
                         const scheduler::SchedulerSettings& settings, const scheduler::ParallelConfig& config,
                         bool skip_redundant, scheduler::JobReport& report);

// The report's test counts; with `report_savings`, the planned time of the skipped in-scope
// tests as the redundant group's savings.
void update_job_report(TestRegistry& registry, const live::LoadPlan& load_plan,
                       const scheduler::SchedulerSettings& settings, const scheduler::ParallelConfig& config,
                       scheduler::JobReport& report, bool with_selected);

}  // namespace vorn::run
