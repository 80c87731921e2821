// The test scheduler on the real Scheduler over a ScriptedHub: collected tests to tasks,
// groups, the baseline tests that were not collected, reruns and the scheduler report.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "graph_fixture.h"
#include "log_capture.h"
#include "run/test_scheduler.h"
#include "sched_fixture.h"
#include "test_scheduler_fixture.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace test_scheduler_test {

using namespace std::chrono_literals;
using pgraph::SpanResult;
using scheduler::QueueId;
using testing::LogCapture;
using testing::TsFixture;

// Drives one test scheduler through its steps by hand and checks tasks, registry and log lines
// after each. A test registers baseline tests, hands over a collection, and then either looks at
// the staged tasks or feeds back made-up results to see whether a rerun is staged. No worker runs
// anything, so values that a real run would produce, such as failure counts and the rerun limit,
// are written straight into the scheduler. Log lines are captured from the point where the capture
// object is created and are compared whole, so a change of wording breaks these tests.
bool has(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}
// Serves lines whose tail a test does not pin down.
bool has_prefix(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text); });
}

// ---- collected tests to tasks

TEST(HandleCollected, FilterStagesOnlySelectedTests) {
  TsFixture f;
  // With the filter on, a recollected test that is not selected gets no task.
  f.sel->plan.collect_filter = true;
  TestDef* kept = f.baseline_test("t/test_a.py::test_kept", 4s, false);
  f.baseline_test("t/test_a.py::test_sel", 2s, true);
  f.collect({f.collected("t/test_a.py::test_kept"), f.collected("t/test_a.py::test_sel")});
  EXPECT_EQ(f.staged_names(), (std::vector<std::string>{"t/test_a.py::test_sel"}));
  // The pointer is compared, so the recollected test must be the stored definition and not a fresh
  // one under the same id.
  EXPECT_EQ(f.reg().find("t/test_a.py::test_kept"), kept) << "unselected recollected tests stay registered";
  // Once for the collection; RefusedTestIsScheduledAndCollectionGoesOn sees the same count with no
  // test left out.
  EXPECT_EQ(f.sel->copies, 1);
}

TEST(HandleCollected, RecollectedAndNewTestTimes) {
  TsFixture f;
  const TestFixture& db = f.reg().add_fixture("db", 3s, FixtureScope::Session);
  f.reg().add_fixture("tmp", 1s, FixtureScope::Function);
  TestDef* t = f.baseline_test("t/test_a.py::test_b", 4s, true);
  // Sorts after test_c. If a new test took its time from the next higher neighbour, test_c would
  // get 0 s here and not 4 s.
  f.baseline_test("t/test_a.py::test_x", 0s, true);
  CollectedTest c = f.collected("t/test_a.py::test_b");
  // The second name is not in the registry; it is dropped without failing the collection.
  c.fixtures = {"db", "unknown"};
  c.queue = QueueId::MainOnly;
  c.max_runs = 1;
  c.timeout = 7s;
  // test_c comes before test_b is taken out of the baseline tests.
  f.collect({f.collected("t/test_a.py::test_c"), c, f.collected("t/test_a.py::test_a")});
  EXPECT_EQ(t->task_def.own_time, 4s) << "the baseline's own time stays";
  // Just the 3 s of db: tmp is registered too, but the test does not name it.
  EXPECT_EQ(t->task_def.fixture_time, 3s);
  EXPECT_EQ(t->fixtures, (std::vector<const TestFixture*>{&db}));
  EXPECT_EQ(t->task_def.queue, QueueId::MainOnly);
  EXPECT_TRUE(t->task_def.single_attempt);
  EXPECT_EQ(t->timeout, 7s);
  // test_c follows test_b (4 s) in id order; test_a has no baseline test below it.
  EXPECT_EQ(f.reg().find("t/test_a.py::test_c")->task_def.own_time, 4s);
  // Sorts before test_b, the lowest baseline id, so there is no neighbour to borrow from and the
  // 1.5 s default applies.
  EXPECT_EQ(f.reg().find("t/test_a.py::test_a")->task_def.own_time, 1500ms);
  EXPECT_EQ(f.reg().find("t/test_a.py::test_a")->timeout, 10min) << "the project's default time-out";
  // A new test has no baseline to be judged by, so it is selected and in scope from the start.
  EXPECT_TRUE(f.reg().find("t/test_a.py::test_c")->task_def.select.selected);
  EXPECT_TRUE(f.reg().find("t/test_a.py::test_c")->task_def.select.in_scope);
}

TEST(HandleCollected, NamedGroups) {
  struct Case {
    const char* label;
    bool selected;
    bool skip_redundant;
    bool task;
  };
  // A group without a selected member is dropped only under skip_redundant; without that setting
  // it is staged although its members stay unselected.
  for (const Case& c : {Case{"one selected member runs the group", true, true, true},
                        Case{"none selected, skip_redundant", false, true, false},
                        Case{"none selected, no skip_redundant", false, false, true}}) {
    SCOPED_TRACE(c.label);
    TsFixture f(c.skip_redundant);
    TestDef* a = f.baseline_test("t/test_a.py::test_1", 1s, c.selected);
    TestDef* b = f.baseline_test("t/test_a.py::test_2", 2s, false);
    CollectedTest ca = f.collected("t/test_a.py::test_1"), cb = f.collected("t/test_a.py::test_2");
    ca.group = cb.group = "db";
    LogCapture logs;
    f.collect({ca, cb});
    if (!c.task) {
      EXPECT_TRUE(f.ts->tasks.empty());
      continue;
    }
    ASSERT_EQ(f.ts->tasks.size(), 1u);
    const scheduler::Task& t = f.ts->tasks.front();
    EXPECT_EQ(t.def->name, "group:db");
    // The sum of both members' own times, 1 s + 2 s.
    EXPECT_EQ(t.def->own_time, 3s);
    EXPECT_EQ(t.subtasks.size(), 2u);
    EXPECT_EQ(a->task_def.select.selected, c.selected);
    // b was registered as unselected, so in the first case it is the selected a that turns it on;
    // in the last case neither changes.
    EXPECT_EQ(b->task_def.select.selected, c.selected) << "a group runs whole";
    EXPECT_TRUE(has(logs.take(), "INFO Created test group group:db with 2 tests"));
  }
}

TEST(HandleCollected, KeepModulesGroupsRunsOfOneModule) {
  TsFixture f(false, true);
  LogCapture logs;
  f.collect({f.collected("t/a.py::t1"), f.collected("t/a.py::t2"), f.collected("t/b.py::t1"),
             f.collected("t/a.py::t3")});
  std::vector<std::string> names;
  for (const auto& t : f.ts->tasks) names.push_back(t.def->name);
  // Four tests give three tasks. t1 and t2 are neighbours and share one; t3 comes after a test of
  // another module and opens a second task under the same name, because merging it back would
  // change the collected order.
  EXPECT_EQ(names, (std::vector<std::string>{"t/a.py", "t/b.py", "t/a.py"}));
  EXPECT_TRUE(has(logs.take(), "WARNING Test module interleaved: t/a.py::t3 after t/b.py::t1"));
}

TEST(HandleCollected, BaselineTestsNotCollected) {
  TsFixture f;
  f.sel->plan.collect_filter = true;
  // A module named in the load plan was loaded, so a baseline test missing from it is taken as
  // deleted.
  f.sel->plan.names.insert("t/loaded.py");
  // A file that failed to load says nothing about its tests, so they leave the scope but are not
  // treated as deleted.
  f.sel->failed.insert("t/broken.py");
  f.baseline_test("t/loaded.py::gone", 1s, false);
  // Its module is not in the load plan, but another test of that module is collected below. That
  // too counts as deleted, with an error line because the module was not expected to change.
  f.baseline_test("t/seen.py::renamed", 1s, false);
  // Selected, yet neither collected nor deselected, and its module was not seen: this is the test
  // that makes the collection throw.
  TestDef* red = f.baseline_test("t/other.py::skipped", 1s, true);
  TestDef* desel = f.baseline_test("t/other.py::deselected", 1s, false);
  TestDef* broken = f.baseline_test("t/broken.py::t", 1s, false);
  TestDef* out = f.baseline_test("t/other.py::out_of_scope", 1s, false);
  out->task_def.select.in_scope = false;
  LogCapture logs;
  // The selected test left uncollected fails the collection, after the bookkeeping.
  EXPECT_THROW(f.collect({f.collected("t/seen.py::new_name")}, {"t/other.py::deselected"}), Error);
  // Read after the throw, so the lines checked below were written before the collection gave up.
  const auto lines = logs.take();
  EXPECT_EQ(f.reg().find("t/loaded.py::gone"), nullptr);
  EXPECT_EQ(f.reg().find("t/seen.py::renamed"), nullptr);
  EXPECT_TRUE(has(lines, "INFO Test deleted: t/loaded.py::gone"));
  EXPECT_TRUE(has(lines, "ERROR Test deleted but module was not modified, suspected unstable test name: t/seen.py::renamed"));
  EXPECT_EQ(f.reg().find("t/other.py::skipped"), red);
  EXPECT_TRUE(red->task_def.select.in_scope) << "redundant keeps its scope";
  EXPECT_TRUE(has(lines, "ERROR Test selected but not collected: t/other.py::skipped"));
  // Leaving the scope is not removal: all three stay registered at the same address.
  for (TestDef* t : {desel, broken, out}) {
    EXPECT_FALSE(t->task_def.select.in_scope) << t->task_def.name;
    EXPECT_EQ(f.reg().find(t->task_def.name), t);
  }
  // The deleted two are gone and renamed, the redundant one is skipped, and the deselected three
  // are the deselected, broken and out-of-scope tests. new_name is the one new test.
  EXPECT_TRUE(has(lines, "INFO Some baseline tests were not collected: deleted=2 redundant=1 deselected=3 [new=1 recollected=0]"));
  // The two deleted tests leave the registry but are kept here, so pointers to them taken earlier
  // remain valid.
  EXPECT_EQ(f.ts->dropped.size(), 2u) << "dropped definitions outlive the collection";
}

TEST(HandleCollected, EmptyCollectionWithoutFilterLogsUnfiltered) {
  TsFixture f;
  f.sel->plan.names.insert("t/loaded.py");
  f.baseline_test("t/loaded.py::a", 1s, false);
  f.baseline_test("t/kept.py::b", 1s, false);
  LogCapture logs;
  // With nothing collected, the load plan alone tells the two tests apart: a is in a loaded module
  // and counts as deleted, while b is not and stays registered with an error line.
  f.collect({});
  EXPECT_TRUE(f.ts->tasks.empty());
  EXPECT_EQ(f.reg().find("t/loaded.py::a"), nullptr);
  EXPECT_NE(f.reg().find("t/kept.py::b"), nullptr);
  EXPECT_TRUE(has(logs.take(), "ERROR Test not collected but load filter not applied: t/kept.py::b"));
}

// A test the language session refuses used to end the collection midway; now it is scheduled
// and the tests after it are too.
TEST(HandleCollected, RefusedTestIsScheduledAndCollectionGoesOn) {
  TsFixture f;
  // Makes add_test return null for this id, so the scheduler has to register the test by itself.
  f.sel->refuse.insert("ext/test_bin.py::t");
  LogCapture logs;
  f.collect({f.collected("t/a.py::first"), f.collected("ext/test_bin.py::t"), f.collected("t/a.py::last")});
  // The refused test keeps its place between the other two, so the order of the tasks is still the
  // order of collection.
  EXPECT_EQ(f.staged_names(), (std::vector<std::string>{"t/a.py::first", "ext/test_bin.py::t", "t/a.py::last"}));
  const TestDef* t = f.reg().find("ext/test_bin.py::t");
  ASSERT_NE(t, nullptr);
  // With no module from the language session, the part of the id before "::" stands in for it.
  EXPECT_EQ(t->module, "ext/test_bin.py");
  EXPECT_TRUE(t->task_def.select.selected);
  EXPECT_TRUE(has_prefix(logs.take(), "ERROR Collected test ext/test_bin.py::t does not resolve"));
  // Reached after the last test, which shows that the refusal did not cut the collection short.
  EXPECT_EQ(f.sel->copies, 1);
}

// A text file's doctests have no module: each is keyed by its file, and that is no fault.
TEST(HandleCollected, TextFileTestIsKeyedByItsFile) {
  TsFixture f;
  f.sel->refuse.insert("docs/intro.rst::intro.rst");
  LogCapture logs;
  f.collect({f.collected("docs/intro.rst::intro.rst"), f.collected("t/a.py::x")});
  EXPECT_EQ(f.staged_names(), (std::vector<std::string>{"docs/intro.rst::intro.rst", "t/a.py::x"}));
  const TestDef* t = f.reg().find("docs/intro.rst::intro.rst");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->module, "docs/intro.rst");
  const auto lines = logs.take();
  // The same refusal as for a .py file, but here no error may be logged.
  EXPECT_FALSE(has_prefix(lines, "ERROR")) << ::testing::PrintToString(lines);
}

TEST(HandleCollected, DuplicateIdGetsOneTask) {
  TsFixture f;
  f.collect({f.collected("t/a.py::x"), f.collected("t/a.py::x")});
  // The second entry finds the id already handled and stages nothing; a second task would run the
  // test twice.
  EXPECT_EQ(f.staged_names(), (std::vector<std::string>{"t/a.py::x"}));
}

TEST(HandleCollected, DiscoveryRegistersWithoutTasks) {
  TsFixture f(false, false, true);
  f.collect({f.collected("t/a.py::x"), f.collected("t/b.py::y")});
  // Under discovery the tests are registered here, but tasks are not made until scheduling.
  EXPECT_TRUE(f.ts->tasks.empty());
  EXPECT_EQ(f.reg().tests.size(), 2u);
}

// ---- reruns

struct RerunCase {
  const char* label;
  // Unset means no marker, so project_tail decides; a set value overrides the project either way.
  std::optional<bool> tail_run;
  bool project_tail = true;
  std::optional<uint8_t> max_runs;
  bool flaky_baseline = false;
  nanoseconds expected = 2s;
  // The time the failed attempt took, which is compared with the rerun limit; expected is the time
  // from the baseline.
  uint64_t elapsed_ms = 1000;
  int other_failures = 0;  // failures counted before this one
  // Sets the failure budget, a tenth of the tests: 25 tests allow 2 failures, so the third is not
  // rerun. The rerun's task id follows from it as well, since the collected tests use 0 to n_tests
  // - 1 and the rerun gets the next one.
  size_t n_tests = 10;
  bool rerun;
  const char* line;
};

TEST(Reruns, Rules) {
  const RerunCase cases[] = {
      {"marker tail_run", true, true, {}, false, 2s, 1000, 0, 10, true,
       "INFO Rescheduling test, might be flaky: t/a.py::t0, id=#10 attempt=2"},
      {"project tail_run off", {}, false, {}, false, 2s, 1000, 0, 1, false,
       "INFO Not rescheduling test t/a.py::t0, flaky_tail_run marker=None default=false"},
      {"marker tail_run false", false, true, {}, false, 2s, 1000, 0, 1, false,
       "INFO Not rescheduling test t/a.py::t0, flaky_tail_run marker=Some(false) default=true"},
      {"flaky marker retries", true, true, 3, false, 2s, 1000, 0, 1, false,
       "INFO Not rescheduling test t/a.py::t0, flaky marker handles retry (max_runs=Some(3))"},
      {"too long", {}, true, {}, false, 2s, 12000, 0, 1, false,
       "INFO Not rescheduling test t/a.py::t0, too long: 12.0s > 10.0s"},
      {"25 tests, third failure", {}, true, {}, false, 2s, 1000, 2, 25, false,
       "INFO Not rescheduling test t/a.py::t0, too many failures: 3 > 2"},
      {"25 tests, second failure", {}, true, {}, false, 2s, 1000, 1, 25, true,
       "INFO Rescheduling test, might be flaky: t/a.py::t0, id=#25 attempt=2"},
      {"OK_FLAKY baseline past limit and budget", {}, true, {}, true, 2s, 20000, 5, 1, true,
       "INFO Rescheduling test, flaky in baseline: t/a.py::t0, id=#1 attempt=2"},
  };
  for (const RerunCase& c : cases) {
    SCOPED_TRACE(c.label);
    TsFixture f;
    f.ts->project.flaky_tail_run = c.project_tail;
    // Set by hand because schedule_collected, which derives the limit from the estimate, is not
    // called here.
    f.ts->rerun_limit = 10s;
    std::vector<CollectedTest> col;
    for (size_t i = 0; i < c.n_tests; ++i) {
      TestDef* t = f.baseline_test(fmt::format("t/a.py::t{}", i), c.expected, true);
      // An OK_FLAKY result in a baseline overrides both limits: the last case takes 20 s against
      // 10 s and is the sixth failure, and is still rerun.
      if (i == 0 && c.flaky_baseline) t->add_baseline(&f.job_b, SpanResult::OkFlaky);
      CollectedTest ct = f.collected(t->task_def.name);
      if (i == 0) {
        ct.tail_run = c.tail_run;
        ct.max_runs = c.max_runs;
      }
      col.push_back(ct);
    }
    f.collect(col);
    // The result below does not pass through the scheduler, so nothing else would count it. The
    // number must include the failure being handled: 2 others + 1 gives the "3 > 2" in the log
    // line.
    f.ts->scheduler->report.selected.failed.num = static_cast<uint64_t>(c.other_failures) + 1;
    scheduler::Task& task = f.ts->tasks.front();
    LogCapture logs;
    // The result takes nanoseconds, hence the factor of a million: 12000 ms becomes 12 s. The
    // return value tells whether a rerun was staged.
    const bool r = f.ts->handle_task_finished(
        scheduler::testing::result(task.subtasks[0].item.task_id, SpanResult::Failed, c.elapsed_ms * 1'000'000), task);
    EXPECT_EQ(r, c.rerun);
    EXPECT_TRUE(has(logs.take(), c.line));
    // A rerun is a further task at the end of the list; the failed task keeps its place at the
    // front.
    EXPECT_EQ(f.ts->tasks.size(), c.n_tests + (c.rerun ? 1 : 0));
    if (!c.rerun) continue;
    scheduler::Task& again = f.ts->tasks.back();
    EXPECT_EQ(again.subtasks[0].item.attempt, 2u);
    // One attempt only, so the worker does not retry a test that is already on its rerun.
    EXPECT_EQ(again.subtasks[0].item.max_attempts, 1);
    // The rerun failing too ends there, silently.
    const bool r2 = f.ts->handle_task_finished(
        scheduler::testing::result(again.subtasks[0].item.task_id, SpanResult::Failed, 1'000'000), again);
    EXPECT_FALSE(r2);
    // The earlier take emptied the capture, so a line found here would come from the second
    // failure.
    EXPECT_TRUE(logs.take().empty());
  }
}

TEST(Reruns, SelectionMissLine) {
  struct Case {
    const char* label;
    bool selected;
    SpanResult result;
    bool miss;
  };
  // A miss needs both an unselected test and a bad result. A time-out counts as bad, and its line
  // says "failed" as well.
  for (const Case& c : {Case{"unselected failure", false, SpanResult::Failed, true},
                        Case{"unselected time-out", false, SpanResult::Timeout, true},
                        Case{"selected failure", true, SpanResult::Failed, false},
                        Case{"unselected pass", false, SpanResult::Ok, false}}) {
    SCOPED_TRACE(c.label);
    TsFixture f;
    TestDef* t = f.baseline_test("t/a.py::t", 1s, c.selected);
    // A baseline with a bad result shows as bad=true, so the line lists one of each kind. Both
    // have hits=0 because no mark was made.
    t->add_baseline(&f.job_b, SpanResult::Failed);
    f.collect({f.collected("t/a.py::t")});
    // The unselected test has a task here because the fixture leaves skip_redundant off.
    scheduler::Task& task = f.ts->tasks.front();
    LogCapture logs;
    f.ts->handle_task_finished(scheduler::testing::result(task.subtasks[0].item.task_id, c.result), task);
    EXPECT_EQ(has(logs.take(),
                  "ERROR TEST *MISS*: t/a.py::t failed, but was unmodified from baselines hits=0 bad=false: j1 "
                  "branch=main commit=aaa, hits=0 bad=true: j2 branch=dev commit=bbb"),
              c.miss);
  }
}

TEST(Reruns, GroupTaskIsNeverRerun) {
  TsFixture f;
  CollectedTest a = f.collected("t/a.py::a"), b = f.collected("t/a.py::b");
  a.group = b.group = "g";
  f.collect({a, b});
  scheduler::Task& task = f.ts->tasks.front();
  // The failure of the group's first member is reported; a rerun would have to repeat the other
  // member too, so none is staged.
  EXPECT_FALSE(f.ts->handle_task_finished(scheduler::testing::result(task.subtasks[0].item.task_id, SpanResult::Failed), task));
  EXPECT_EQ(f.ts->tasks.size(), 1u);
}

// A failure reported twice for one subtask (the vassal's made-up time-out and the worker's own
// result, in either order) stages one rerun, not two.
TEST(Reruns, DuplicateResultStagesOneRerun) {
  for (bool timeout_first : {true, false}) {
    SCOPED_TRACE(timeout_first ? "time-out first" : "worker result first");
    TsFixture f;
    // A tenth of a single test leaves next to no failure budget, so the share is raised to let the
    // first failure be rerun.
    f.ts->scheduler->settings.rerun_failure_share = 1;
    f.baseline_test("t/a.py::t", 1s, true);
    f.collect({f.collected("t/a.py::t")});
    scheduler::Task* task = &f.ts->tasks.front();
    // Clears the staged work before the task is given to worker 0 by hand, so that the scheduler
    // does not hold it in two places.
    f.ts->scheduler->staged = {};
    scheduler::Task* one[] = {task};
    f.ts->scheduler->add_worker_tasks(0, one);
    // Both results carry this id, which is how the scheduler recognises the second as a duplicate.
    const scheduler::TaskId id = task->subtasks[0].item.task_id;
    std::vector<scheduler::TaskFinishedMsg> msgs = {scheduler::testing::result(id, SpanResult::Timeout),
                                                    scheduler::testing::result(id, SpanResult::Failed)};
    if (!timeout_first) std::swap(msgs[0], msgs[1]);
    for (auto& m : msgs) {
      std::vector<scheduler::SchedulerEvent> evs;
      // The scheduler sees each result first and sets the duplicate flag on the event. Passing the
      // messages straight to the test scheduler would skip that step and the check would prove
      // nothing.
      f.ts->scheduler->handle_finished(0, std::move(m), evs);
      for (auto& e : evs)
        if (auto* fin = std::get_if<scheduler::ev::TaskFinished>(&e))
          f.ts->handle_task_finished(fin->msg, *fin->task, fin->duplicate);
    }
    // The original and one rerun; a second rerun would make it 3.
    EXPECT_EQ(f.ts->tasks.size(), 2u);
    EXPECT_EQ(f.ts->scheduler->report.selected.n_total_retries, 1u);
  }
}

// ---- the report

TEST(SchedulerReport, Lines) {
  // The retries row is left out at zero, so both forms of the report are compared.
  for (uint64_t retries : {0, 2}) {
    SCOPED_TRACE(retries);
    TsFixture f;
    // Planned total: 2.5 s to load + 10 s of tests = 12.5 s. Nothing runs and the virtual clock
    // does not move, so the actual times are 0.0 s.
    f.sel->plan.eta_loaded.load_time = 2500ms;
    f.ts->scheduler->estimated_duration = 10s;
    f.ts->scheduler->report.total_files = 12;
    f.ts->scheduler->report.selected.n_total_retries = retries;
    // CPU time adds up over the selected and new tests and over passed and failed alike: 3 s + 1.5
    // s = 4.5 s.
    f.ts->scheduler->report.selected.passed.nanos = 3'000'000'000;
    f.ts->scheduler->report.new_.failed.nanos = 1'500'000'000;
    LogCapture logs;
    f.ts->log_report();
    const auto lines = logs.take();
    // The whole table is one log entry with line breaks inside, so other output cannot land
    // between its rows.
    ASSERT_EQ(lines.size(), 1u);
    std::string expected =
        "INFO \n"
        "======================= scheduler report ========================\n"
        "  workers              2  (0 batches)\n"
        "  files loaded         12";
    if (retries) expected += "\n  retries              2";
    expected +=
        "\n"
        "\n"
        "                       planned    actual\n"
        "  cpu (all workers)                 4.5s\n"
        "  load time               2.5s       0.0s\n"
        "  test time              10.0s       0.0s\n"
        "  total                  12.5s       0.0s\n"
        "================================================================";
    EXPECT_EQ(lines[0], expected);
  }
}

TEST(ScheduleCollected, RerunLimitFromEstimate) {
  TsFixture f;
  f.baseline_test("t/a.py::t", 1s, true);
  f.collect({f.collected("t/a.py::t")});
  f.ts->schedule_collected();
  // The limit grows with the estimated duration up to a cap; a single 1 s test already gets the
  // full 10 s.
  EXPECT_EQ(f.ts->rerun_limit, 10s) << "the cap, for a short run";
  EXPECT_TRUE(f.ts->scheduler->init_done.has_value());
}

}  // namespace test_scheduler_test
}  // namespace
}  // namespace vorn::run
