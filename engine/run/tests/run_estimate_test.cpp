// The run estimate before collection and the job report's counts.
#include <gtest/gtest.h>

#include "run/run_estimate.h"
#include "live/load_plan.h"
#include "run/test_registry.h"
#include "scheduler/job_report.h"
#include "scheduler/parallel.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;

// Bundles the inputs of one estimate with the report it fills. A case registers tests through add,
// sets the plan and config fields it cares about, then calls estimate_run or update_job_report and
// checks the report. The report keeps whatever a call leaves alone, so cases that must not see
// each other's values build a fresh one.
struct Estimate {
  TestRegistry registry;
  live::LoadPlan lp;
  scheduler::SchedulerSettings settings;
  scheduler::ParallelConfig config;
  scheduler::JobReport report;

  // Returns the registry's own entry, not a copy, so the two selection flags written after the
  // insert are what the later estimate reads.
  TestDef* add(std::string id, nanoseconds t, bool in_scope, bool selected) {
    TestDef* d = registry.insert(TestDef::new_raw(std::move(id), registry.intern("m.py"), registry.intern("p"),
                                                  registry.intern(""), t, {}, scheduler::QueueId::Regular, 0s));
    d->task_def.select.in_scope = in_scope;
    d->task_def.select.selected = selected;
    return d;
  }
};

TEST(RunEstimate, NoTestKnown) {
  Estimate e;
  e.lp.eta_all = {7, 3s};
  // A marker value: with an empty registry the estimate must leave the eta as it was, although
  // total_files is still filled from eta_all.
  e.report.eta = 42s;
  const RunEstimate r = estimate_run(e.registry, e.lp, e.settings, e.config, false, e.report);
  EXPECT_EQ(e.report.total_files, 7u);
  EXPECT_EQ(r.default_time, 0s);
  EXPECT_FALSE(r.estimated_duration);
  EXPECT_FALSE(r.plans);
  EXPECT_EQ(e.report.eta, 42s);
}

TEST(RunEstimate, DefaultTimeScalesWithNodes) {
  {
    Estimate e;  // one node, one worker: 4 × 2 s end at 8 s
    for (int i = 0; i < 4; ++i) e.add(fmt::format("t{}", i), 2s, true, false);
    const RunEstimate r = estimate_run(e.registry, e.lp, e.settings, e.config, false, e.report);
    EXPECT_EQ(r.plans->second.max_end, 8s);
    EXPECT_EQ(r.default_time, 2s);
  }
  {
    Estimate e;  // two nodes: 4 × 4 s end at 8 s
    e.config.node_count = 2;
    for (int i = 0; i < 4; ++i) e.add(fmt::format("t{}", i), 4s, true, false);
    const RunEstimate r = estimate_run(e.registry, e.lp, e.settings, e.config, false, e.report);
    EXPECT_EQ(r.plans->second.max_end, 8s);
    // The figures fit end time times nodes over tests: 8 s × 2 / 4 = 4 s. Without the node factor
    // this would come out as 2 s.
    EXPECT_EQ(r.default_time, 4s);
  }
}

TEST(RunEstimate, FilterUsesSelectedPlanAndLoadedModules) {
  for (const bool filter : {true, false}) {
    Estimate e;
    e.lp.collect_filter = filter;
    e.lp.eta_all = {10, 5s};
    e.lp.eta_loaded = {2, 1s};
    e.add("a", 3s, true, true);
    e.add("b", 4s, true, false);
    e.add("c", 5s, true, false);
    const RunEstimate r = estimate_run(e.registry, e.lp, e.settings, e.config, filter, e.report);
    EXPECT_EQ(*r.estimated_duration, filter ? 3s : 12s);
    // Load time plus test time: 1 s for the loaded modules and 3 s for a with the filter, 5 s for
    // all modules and 3 + 4 + 5 = 12 s without it.
    EXPECT_EQ(e.report.eta, filter ? 4s : 17s);
    EXPECT_EQ(e.report.total_files, filter ? 2u : 10u);
    EXPECT_EQ(e.report.n_total, 3u);
    EXPECT_EQ(e.report.selected.n_expected, 1u);
    EXPECT_EQ(e.report.redundant.n_expected, filter ? 0u : 2u);
  }
}

TEST(RunEstimate, SkippedRedundantIsSummedWorkerTime) {
  Estimate e;
  e.config.workers_per_node = 2;
  e.lp.report_savings = true;
  e.lp.collect_filter = true;
  for (const char* id : {"a", "b", "c"}) e.add(id, 1s, true, false);
  e.add("out_of_scope", 9s, false, false);
  e.add("sel", 9s, true, true);
  update_job_report(e.registry, e.lp, e.settings, e.config, e.report, false);
  EXPECT_EQ(e.report.redundant.skipped_redundant.num, 3u);
  // Two workers would finish three 1 s tests in 2 s, but the saving counts 3 s of work. Neither 9
  // s test adds to it: one is out of scope, the other selected.
  EXPECT_EQ(e.report.redundant.skipped_redundant.nanos, 3'000'000'000u);
  EXPECT_EQ(e.report.redundant.n_expected, 3u);
  EXPECT_EQ(e.report.n_total, 4u);
  EXPECT_EQ(e.report.selected.n_expected, 0u);  // left alone without the selected part

  // Nothing skipped: the savings are zeroed.
  e.registry.find("a")->task_def.select.selected = true;
  e.registry.find("b")->task_def.select.selected = true;
  e.registry.find("c")->task_def.select.selected = true;
  update_job_report(e.registry, e.lp, e.settings, e.config, e.report, true);
  EXPECT_EQ(e.report.redundant.skipped_redundant.num, 0u);
  EXPECT_EQ(e.report.redundant.n_expected, 0u);
  EXPECT_EQ(e.report.selected.n_expected, 4u);

  // Without savings reporting the redundant group is not touched.
  Estimate f;
  f.lp.collect_filter = true;
  // Arbitrary non-zero values, so that zeroing or recounting the group would show.
  f.report.redundant.skipped_redundant = {5, 5};
  f.report.redundant.n_expected = 5;
  f.add("a", 1s, true, false);
  update_job_report(f.registry, f.lp, f.settings, f.config, f.report, true);
  EXPECT_EQ(f.report.redundant.skipped_redundant.num, 5u);
  EXPECT_EQ(f.report.redundant.n_expected, 5u);
}

}  // namespace
}  // namespace vorn::run
