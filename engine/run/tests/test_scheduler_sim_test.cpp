// The test scheduler driving the real Scheduler through whole simulated runs: simulated
// workers on the scripted hub run the tests (failing on the attempts a case names) and the
// discovery batches, and the session's side hands every finished task back as the master
// does. Each run must end with every task finished, nothing stranded, and the reruns, retry
// counts and discovery results the rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "log_capture.h"
#include "run/dep_discovery.h"
#include "run/worker/worker.h"
#include "scheduler/testing/sim.h"
#include "test_scheduler_fixture.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using pgraph::SpanResult;
using scheduler::QueueId;
using scheduler::SchedulerEvent;
using scheduler::WorkerTask;
using scheduler::testing::sim::SimResult;
using scheduler::testing::sim::WorkOutcome;
using testing::LogCapture;
using testing::TsFixture;

// What a test does on each attempt (the last entry repeats) and how long it takes.
struct Script {
  std::vector<SpanResult> results = {SpanResult::Ok};
  nanoseconds took = 1s;
};

// The master's side: finished tasks to the test scheduler, discovery results decoded from
// the worker's payload, the post-events step after every poll.
struct MasterSide final : scheduler::testing::sim::SimSession {
  explicit MasterSide(TestScheduler& ts) : ts(ts) {}

  WorkOutcome run(uint64_t worker, const WorkerTask& item) override {
    if (item.kind == scheduler::WorkerTaskKind::DiscoveryBatch) {
      batches_on[item.name] = worker;
      nanoseconds took{0};
      for (const WorkerTask& t : item.items) took += script(t.name).took;
      auto cls = classes.find(item.name);
      DiscoveryGroupResult g{item.name, static_cast<uint32_t>(item.items.size()),
                             cls == classes.end() ? DepClass::NoDependencies : cls->second};
      return WorkOutcome{took, SpanResult::Ok, encode_worker_finished(WorkerFinishedMsg(wfin::Discovery{item.task_id.id, g}))};
    }
    const Script s = script(item.name);
    std::vector<SpanResult>& seen = attempts[item.name];
    const SpanResult r = s.results[std::min(seen.size(), s.results.size() - 1)];
    seen.push_back(r);
    return WorkOutcome{s.took, r, {}};
  }

  void handle(const std::vector<SchedulerEvent>& evs) override {
    for (const SchedulerEvent& e : evs) {
      const auto* f = std::get_if<scheduler::ev::TaskFinished>(&e);
      if (f == nullptr) continue;
      if (!f->msg.payload.empty()) {
        const WorkerFinishedMsg fin = decode_worker_finished(f->msg.payload);
        if (const auto* d = std::get_if<wfin::Discovery>(&fin)) {
          if (!f->duplicate) ts.handle_discovery_finished(d->group);
          continue;
        }
      }
      ts.handle_task_finished(f->msg, *f->task, f->duplicate);
    }
  }

  void post_events() override { ts.post_events(); }

  Script script(const std::string& name) const {
    auto it = scripts.find(name);
    return it == scripts.end() ? Script{} : it->second;
  }

  TestScheduler& ts;
  std::map<std::string, Script> scripts;
  std::map<std::string, DepClass> classes;
  std::map<std::string, std::vector<SpanResult>> attempts;
  std::map<std::string, uint64_t> batches_on;
};

std::string name(size_t i) { return fmt::format("t/a.py::t{:02}", i); }

uint64_t retries(const scheduler::JobReport& r) {
  return r.new_.n_total_retries + r.selected.n_total_retries + r.redundant.n_total_retries;
}

SimResult run(TsFixture& f, MasterSide& side) {
  f.ts->scheduler->save_to_db = false;
  f.ts->schedule_collected();
  return scheduler::testing::sim::run_workers(*f.ts->scheduler, *f.hub, *f.clock, side, {}, 1ms, 1h);
}

constexpr SpanResult F = SpanResult::Failed;
constexpr SpanResult OK = SpanResult::Ok;

struct RerunCase {
  const char* label;
  std::map<size_t, Script> scripts;  // by test number; the others pass in 1 s
  std::optional<bool> tail_run = std::nullopt;  // test 0's markers
  std::optional<uint8_t> max_runs = std::nullopt;
  bool project_tail = true;
  bool flaky_baseline = false;  // test 0 was OK_FLAKY in a baseline
  bool unselected = false;      // test 0 was judged safe to skip
  bool grouped = false;         // tests 0 and 1 form one group
  size_t n_tests = 10;          // the failure budget is a tenth of them
  // Expected: the results each named test gave, in attempt order; the retries counted.
  std::map<size_t, std::vector<SpanResult>> attempts;
  uint64_t retries = 0;
  const char* line = nullptr;  // a log line the run writes
};

TEST(TestSchedulerSim, RerunsEndToEnd) {
  const RerunCase cases[] = {
      {.label = "a flaky test passes on its rerun",
       .scripts = {{0, {{F, OK}}}},
       .attempts = {{0, {F, OK}}},
       .retries = 1,
       .line = "INFO Rescheduling test, might be flaky: t/a.py::t00, id=#10 attempt=2"},
      {.label = "a failing rerun is not rerun again",
       .scripts = {{0, {{F}}}},
       .attempts = {{0, {F, F}}},
       .retries = 1},
      {.label = "longer than the rerun limit",
       .scripts = {{0, {{F}, 12s}}},
       .attempts = {{0, {F}}},
       .line = "INFO Not rescheduling test t/a.py::t00, too long: 12.0s > 10.0s"},
      {.label = "project tail_run off, no marker",
       .scripts = {{0, {{F}}}},
       .project_tail = false,
       .attempts = {{0, {F}}},
       .line = "INFO Not rescheduling test t/a.py::t00, flaky_tail_run marker=None default=false"},
      {.label = "the marker's tail_run overrides the project's",
       .scripts = {{0, {{F, OK}}}},
       .tail_run = true,
       .project_tail = false,
       .attempts = {{0, {F, OK}}},
       .retries = 1},
      {.label = "the flaky marker retries inside the worker",
       .scripts = {{0, {{F}}}},
       .tail_run = true,
       .max_runs = 3,
       .attempts = {{0, {F}}},
       .line = "INFO Not rescheduling test t/a.py::t00, flaky marker handles retry (max_runs=Some(3))"},
      {.label = "OK_FLAKY in a baseline: rerun past the limit",
       .scripts = {{0, {{F, OK}, 20s}}},
       .flaky_baseline = true,
       .attempts = {{0, {F, OK}}},
       .retries = 1,
       .line = "INFO Rescheduling test, flaky in baseline: t/a.py::t00, id=#10 attempt=2"},
      {.label = "25 tests: budget 2, the third failure is not rerun",
       .scripts = {{0, {{F, OK}, 100ms}}, {1, {{F, OK}, 200ms}}, {2, {{F, OK}, 300ms}}},
       .n_tests = 25,
       .attempts = {{0, {F, OK}}, {1, {F, OK}}, {2, {F}}},
       .retries = 2,
       .line = "INFO Not rescheduling test t/a.py::t02, too many failures: 3 > 2"},
      {.label = "an unselected test that fails is a selection miss, and still rerun",
       .scripts = {{0, {{F, OK}}}},
       .unselected = true,
       .attempts = {{0, {F, OK}}},
       .retries = 1,
       .line = "ERROR TEST *MISS*: t/a.py::t00 failed, but was unmodified from baselines hits=0 bad=false: j1 "
               "branch=main commit=aaa"},
      {.label = "a group is never rerun",
       .scripts = {{0, {{F}}}},
       .grouped = true,
       .attempts = {{0, {F}}, {1, {OK}}}},
  };
  for (const RerunCase& c : cases) {
    SCOPED_TRACE(c.label);
    TsFixture f;
    f.ts->project.flaky_tail_run = c.project_tail;
    std::vector<CollectedTest> col;
    for (size_t i = 0; i < c.n_tests; ++i) {
      TestDef* t = f.baseline_test(name(i), 1s, !(i == 0 && c.unselected));
      if (i == 0 && c.flaky_baseline) t->add_baseline(&f.job_b, SpanResult::OkFlaky);
      CollectedTest ct = TsFixture::collected(name(i));
      if (i == 0) {
        ct.tail_run = c.tail_run;
        ct.max_runs = c.max_runs;
      }
      if (i < 2 && c.grouped) ct.group = "g";
      col.push_back(ct);
    }
    f.collect(col);
    MasterSide side(*f.ts);
    for (const auto& [i, s] : c.scripts) side.scripts[name(i)] = s;
    LogCapture logs;
    const SimResult res = run(f, side);
    EXPECT_TRUE(res.finished);
    EXPECT_EQ(res.stranded, 0u);
    EXPECT_EQ(res.double_counted, 0u);
    EXPECT_EQ(res.results - res.duplicates, c.n_tests + c.retries) << "one result per test and rerun";
    EXPECT_GE(res.makespan, 1s);
    for (const auto& [i, want] : c.attempts) EXPECT_EQ(side.attempts[name(i)], want) << name(i);
    // Every other test ran once.
    for (size_t i = 0; i < c.n_tests; ++i) {
      if (!c.attempts.contains(i)) {
        EXPECT_EQ(side.attempts[name(i)].size(), 1u) << name(i);
      }
    }
    EXPECT_EQ(retries(f.ts->scheduler->report), c.retries);
    if (c.line != nullptr) {
      const auto lines = logs.take();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.line;
    }
  }
}

// Three modules, one of them holding a node-mutex test: one batch per module, the node-mutex
// batch only on the main worker, every result recorded once with its class.
TEST(TestSchedulerSim, DiscoveryEndToEnd) {
  struct Case {
    const char* label;
    uint64_t per_node;
    size_t mutex_test;  // index into the collected tests below
    const char* mutex_module;
  };
  for (const Case& c : {Case{"one worker", 1, 4, "b/z.py"}, Case{"main and two others, mutex last", 3, 4, "b/z.py"},
                        // The other workers must wait for the node-mutex batch instead of
                        // receiving batches the scheduler holds back.
                        Case{"main and two others, mutex first", 3, 1, "a/x.py"}}) {
    SCOPED_TRACE(c.label);
    TsFixture f(false, false, true, c.per_node);
    std::vector<CollectedTest> col;
    for (const char* id : {"a/x.py::t1", "a/x.py::t2", "a/y.py::t1", "b/z.py::t1", "b/z.py::t2", "b/z.py::t3",
                           "b/z.py::t4"})
      col.push_back(TsFixture::collected(id));
    col[c.mutex_test].queue = QueueId::NodeMutex;
    f.collect(col);
    EXPECT_TRUE(f.ts->tasks.empty()) << "discovery stages nothing at collection";
    MasterSide side(*f.ts);
    side.classes = {{"a/x.py", DepClass::InProcDeps}, {"b/z.py", DepClass::Broken}};
    side.scripts["b/z.py::t1"] = Script{{OK}, 5s};
    LogCapture logs;
    const SimResult res = run(f, side);
    EXPECT_TRUE(res.finished);
    EXPECT_EQ(res.stranded, 0u);
    EXPECT_EQ(res.results, 3u) << "one result per batch";
    EXPECT_GE(res.makespan, 5s);
    EXPECT_TRUE(f.ts->discovery->pending.empty());
    std::map<std::string, std::pair<uint32_t, DepClass>> got;
    for (const DiscoveryGroupResult& r : f.ts->discovery->results) got[r.name] = {r.n_tests, r.dep_class};
    EXPECT_EQ(f.ts->discovery->results.size(), 3u);
    EXPECT_EQ(got, (std::map<std::string, std::pair<uint32_t, DepClass>>{{"a/x.py", {2, DepClass::InProcDeps}},
                                                                        {"a/y.py", {1, DepClass::NoDependencies}},
                                                                        {"b/z.py", {4, DepClass::Broken}}}));
    EXPECT_EQ(side.batches_on[c.mutex_module], 0u) << "a node-mutex batch goes to the main worker";
    if (c.per_node > 1) {
      for (const char* m : {"a/x.py", "a/y.py", "b/z.py"}) {
        if (std::string_view(m) == c.mutex_module) continue;
        EXPECT_NE(side.batches_on[m], 0u) << m << ": regular batches prefer the other workers";
      }
    }
    const auto lines = logs.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Discovery mode: 3 modules, 7 total tests"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("INFO Discovery [  Broken]    "); }),
              1);
  }
}

}  // namespace
}  // namespace vorn::run
