/*
 * Turns the registry's tests into scheduler plans and derives from them the expected run time and
 * the job report's counts. `estimate_run` plans the selected tests and the full set over all
 * workers, uses the plan that fits the load plan's filter, and ends by calling
 * `update_job_report`. That function plans separately, for the skipped tests only. The queue sets
 * hold pointers into a local deque, which therefore has to outlive the planning.
 */
#include "run/run_estimate.h"

#include <deque>

#include "base/error.h"
#include "run/test_planner.h"
#include "live/load_plan.h"
#include "run/test_registry.h"
#include "scheduler/job_report.h"
#include "scheduler/parallel.h"

namespace vorn::run {

using scheduler::RangesPlan;
using scheduler::Task;
using scheduler::TaskQSet;

namespace {

// Ids are positions in `tasks`, so they run 0, 1, 2 within one deque. Appending to a deque leaves
// references to earlier elements valid, which the queued pointers rely on. The task points at the
// test's own `task_def`.
Task& make_task(std::deque<Task>& tasks, TestDef& t, const scheduler::SchedulerSettings& settings) {
  const scheduler::TaskId id{tasks.size(), std::nullopt};
  scheduler::WorkerTask item = t.create_worker_task(id, settings.attempts_limit, settings.worker_attempts, 1);
  return tasks.emplace_back(Task::create(&t.task_def, {scheduler::Subtask{&t.task_def, std::move(item)}}));
}

RangesPlan workers_of(const scheduler::ParallelConfig& config) {
  RangesPlan r;
  // 3 nodes with 4 workers each give 12.
  r.set_workers(config.node_count * config.workers_per_node);
  return r;
}

}  // namespace

std::pair<RangesPlan, RangesPlan> simulate(const TestRegistry& registry, const scheduler::SchedulerSettings& settings,
                                           const scheduler::ParallelConfig& config, bool log_selected) {
  std::deque<Task> tasks;
  TaskQSet all, selected;
  for (const auto& [id, t] : registry.tests) {
    Task& task = make_task(tasks, *t, settings);
    all.push(&task);
    if (t->task_def.select.selected) selected.push(&task);
  }
  TestWorkPlanner planner(registry.test_tasks);
  scheduler::SchedulePlan sel = planner.build_plan(config, settings.min_resolution, selected, workers_of(config), false);
  scheduler::SchedulePlan full = planner.build_plan(config, settings.min_resolution, all, workers_of(config), false);
  (log_selected ? sel : full).log();
  return {static_cast<RangesPlan>(sel), static_cast<RangesPlan>(full)};
}

RunEstimate estimate_run(TestRegistry& registry, const live::LoadPlan& load_plan,
                         const scheduler::SchedulerSettings& settings, const scheduler::ParallelConfig& config,
                         bool skip_redundant, scheduler::JobReport& report) {
  RunEstimate out;
  const live::LoadEta& eta = load_plan.collect_filter ? load_plan.eta_loaded : load_plan.eta_all;
  report.total_files = eta.modules;
  // Only `total_files` has been set at this point; the default time stays zero and the plans
  // absent. It also keeps the division below from a zero count.
  if (registry.tests.empty()) return out;
  auto plans = simulate(registry, settings, config, skip_redundant);
  // Node count times the end of the full plan, divided by the number of tests: 2 nodes, 60 s and
  // 40 tests give 3 s.
  const double per_test = static_cast<double>(config.node_count) *
                          std::chrono::duration<double>(plans.second.max_end).count() /
                          static_cast<double>(registry.tests.size());
  out.default_time = clamp_stored_duration(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(per_test)));
  const nanoseconds estimated = load_plan.collect_filter ? plans.first.max_end : plans.second.max_end;
  out.estimated_duration = estimated;
  report.eta = scheduler::checked_add(estimated, eta.load_time, "duration overflow in run estimate");
  // Moved only now, since the lines above still read both plans.
  out.plans = std::move(plans);
  update_job_report(registry, load_plan, settings, config, report, true);
  return out;
}

void update_job_report(TestRegistry& registry, const live::LoadPlan& load_plan,
                       const scheduler::SchedulerSettings& settings, const scheduler::ParallelConfig& config,
                       scheduler::JobReport& report, bool with_selected) {
  uint64_t n_scope = 0;
  uint64_t n_sel = 0;
  std::deque<Task> tasks;
  TaskQSet skipped;
  for (const auto& [id, t] : registry.tests) {
    const scheduler::SelectResult& s = t->task_def.select;
    // Tests out of scope enter no count and no savings.
    if (!s.in_scope) continue;
    n_scope += 1;
    if (s.selected) {
      n_sel += 1;
    } else if (load_plan.report_savings) {
      skipped.push(&make_task(tasks, *t, settings));
    }
  }
  if (load_plan.report_savings) {
    // Writes explicit zeros, replacing earlier values, without planning an empty set.
    if (tasks.empty()) {
      report.redundant.skipped_redundant = {0, 0};
      report.redundant.n_expected = 0;
    } else {
      TestWorkPlanner planner(registry.test_tasks);
      const scheduler::SchedulePlan plan =
          planner.build_plan(config, settings.min_resolution, skipped, workers_of(config), false);
      report.redundant.skipped_redundant = {tasks.size(), static_cast<uint64_t>(plan.total.count())};
      report.redundant.n_expected = tasks.size();
    }
  }
  report.n_total = n_scope;
  if (with_selected) {
    report.selected.n_expected = n_sel;
    // Of 10 tests in scope with 7 selected, 3 remain, the same number the savings branch stores.
    // This sets it when savings are not reported.
    if (!load_plan.collect_filter) report.redundant.n_expected = n_scope - n_sel;
  }
}

}  // namespace vorn::run
