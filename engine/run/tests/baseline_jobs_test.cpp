// The baselines' jobs outlive the baselines: once their coverage is copied and the graphs are
// dropped, the tests' per-baseline entries still name the jobs for the rest of the run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "run/test_scheduler.h"
#include "sched_fixture.h"
#include "selector_fixture.h"
#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace baseline_jobs_test {

using pgraph::SpanResult;
using testing::LogCapture;

// Texts past the small-string buffer, so they live on the heap and a read after the job is
// destroyed is a read of freed memory.
pgraph::JobRef long_job() {
  return testing::job_ref("j20261215.123456-feature-branch-job", "feature/baseline-jobs-outlive-their-graphs",
                          "0123456789abcdef0123456789abcdef01234567");
}

// The real selection (a selector over one stored baseline) under a test scheduler.
struct SelectionRun {
  explicit SelectionRun(const pgraph::JobRef& baseline) : lang(testing::ProgramSpec{}) {
    auto sel = std::make_unique<TestSelector>(graph_serde::StableAlloc::create(), SelectSettings{});
    selector = sel.get();
    testing::put_baseline(kv, baseline.id, testing::stored_program(testing::ProgramSpec{}, baseline));
    selector->load_baseline(baseline, kv, lang, row, false, true);

    auto cfg = std::make_shared<live::SessionConfig>();
    cfg->role = scheduler::testing::offline_db();
    TestSchedulerArgs a;
    a.scheduler.parallel.node_count = 1;
    a.scheduler.parallel.workers_per_node = 2;
    a.scheduler.hub = std::make_unique<scheduler::testing::ScriptedHub>(clock);
    a.scheduler.db = scheduler::testing::offline_db();
    a.scheduler.clock = clock;
    a.scheduler.env.web_addr = "http://web.example/";
    a.config = cfg;
    a.project = env::ProjectConfig::create("");
    a.selection = selector_selection(std::move(sel));
    ts = TestScheduler::create(std::move(a));
  }

  std::shared_ptr<scheduler::testing::VirtualClock> clock = std::make_shared<scheduler::testing::VirtualClock>();
  testing::SelectLang lang;
  testing::MemKv kv;
  db::JobStatus row;
  TestSelector* selector = nullptr;  // owned by the scheduler's selection
  std::unique_ptr<TestScheduler> ts;  // last: goes first
};

// Every test is unmodified since the baseline and none is selected; the collection copies the
// excluded coverage and drops the baselines, and a failure of a test the selection left out
// names the baseline's job afterwards.
TEST(BaselineJobs, MissLineNamesTheJobAfterTheBaselinesAreDropped) {
  const pgraph::JobRef job = long_job();
  SelectionRun r(job);
  TestDef* t = r.selector->registry.find(testing::test_id(0));
  ASSERT_NE(t, nullptr);
  ASSERT_FALSE(t->task_def.select.selected);

  std::vector<CollectedTest> collected;
  for (int i = 0; i < 6; ++i) {
    CollectedTest c;
    c.nodeid = testing::test_id(i);
    collected.push_back(std::move(c));
  }
  r.ts->handle_collected(collected, {}, r.lang);
  ASSERT_TRUE(r.selector->baselines.empty()) << "the collection drops the loaded baselines";

  scheduler::Task* task = nullptr;
  for (scheduler::Task& k : r.ts->tasks)
    if (k.def->name == testing::test_id(0)) task = &k;
  ASSERT_NE(task, nullptr);
  LogCapture logs;
  r.ts->handle_task_finished(scheduler::testing::result(task->subtasks[0].item.task_id, SpanResult::Failed), *task);
  EXPECT_TRUE(testing::has_line(
      logs.take(), "ERROR TEST *MISS*: tests/test_x.py::test_0 failed, but was unmodified from baselines hits=0 "
                   "bad=false: j20261215.123456-feature-branch-job branch=feature/baseline-jobs-outlive-their-graphs "
                   "commit=0123456789abcdef0123456789abcdef01234567"));
}

}  // namespace baseline_jobs_test
}  // namespace
}  // namespace vorn::run
