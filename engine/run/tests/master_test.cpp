// The master session over the real scheduler and test scheduler on a scripted hub: hellos in
// the three poll regimes, hostile vassal numbers and bytes, the collection outcome (a graph
// that does not merge is a failed collection), the wait for the own vassal, results (a
// repeated one merged, not recorded; a rerun that passes clears the failure mark), coverage
// drift, the main loop's end, the exit status and the watchdog left cleared.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/msg_codec.h"
#include "graph_fixture.h"
#include "hub/direct/direct_socket.h"
#include "hub/tests/test_util.h"
#include "log_capture.h"
#include "master_fakes.h"
#include "master_process_fixture.h"
#include "process_fakes.h"
#include "py_source/py_session.h"
#include "run/app_messages.h"
#include "run/coverage_msg.h"
#include "run/master.h"
#include "run/testing/orch_driver.h"
#include "run/worker/worker.h"
#include "sched_fixture.h"
#include "test_scheduler_fixture.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace master_test {
// The engine's session, not the stand-in one that other files' `using namespace testing` brings.
using run::TestSession;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using pgraph::SpanResult;
using testing::LogCapture;
using testing::TsFixture;
using testing::FakeProcess;
using testing::loopback_master;
using testing::QuickChildForker;
namespace st = scheduler::testing;

using testing::has_line;

struct FakeHooks final : MasterHooks, SessionHooks {
  void handle_app_coverage(py_source::PySessionRef&) override { ++app_coverage; }
  bool handle_finished(const FinishedTest& test) override {
    if (!test.report.empty()) reports.emplace_back(test.report.begin(), test.report.end());
    results.emplace_back(test.span.name, test.span.result);
    return stop;
  }
  std::shared_ptr<MasterHooks> start_master() override { return self.lock(); }
  std::shared_ptr<WorkerHooks> start_vassal() override { throw vorn::Error("no vassal here"); }
  std::weak_ptr<FakeHooks> self;
  std::vector<std::string> reports;
  std::vector<std::pair<std::string, uint8_t>> results;  // (test, result) of every finished test
  int app_coverage = 0;
  bool stop = false;  // the plugin's answer: end the run
};

// A forker whose thread start fails, as a refused pthread_create would.
struct RefusingForker final : IForker {
  int32_t fork(std::string, std::optional<std::string>, std::string, std::optional<db::RestartEvent>,
               std::optional<db::Span>, bool) override {
    return -1;
  }
  void run_in_thread(std::string, std::function<void()>) override { throw std::runtime_error("Resource temporarily unavailable"); }
};

MasterSettings fast_settings() {
  MasterSettings s;
  s.own_vassal_bound = 30s;
  s.drain_window = 300ms;
  s.offline = true;
  return s;
}

// A master of node 0 of two nodes with two workers each, over a scripted hub.
struct MasterFx {
  explicit MasterFx(MasterSettings settings = fast_settings(), bool skip_redundant = false) : ts(skip_redundant) {
    hub = ts.hub;
    sel = ts.sel;
    ts.ts->scheduler->parallel.node_count = 2;
    ts.ts->scheduler->parallel.num_cores = 4;
    hooks = std::make_shared<FakeHooks>();
    hooks->self = hooks;
    proc = std::make_shared<FakeProcess>();
    MasterParts parts;
    parts.test_scheduler = std::move(ts.ts);
    parts.notifier = std::make_unique<Notifier>(Recipients{{api::NotifyUserEmailOnly{"a@b.c"}, api::NotifyConfig{.notify_job_started = false, .notify_job_finished = false, .notify_tests_failing = true}}},
                                                "", nullptr, pgraph::JobRef{});
    parts.session_hooks = hooks;
    parts.process = proc;
    parts.settings = std::move(settings);
    m = MasterSession::create(std::move(parts));
    m->set_hooks(hooks);
  }
  scheduler::Scheduler& sched() { return m->scheduler(); }
  // One vassal hello through the hub, polled.
  void vassal_hello(uint64_t v, uint16_t cores = 4) {
    scheduler::SchedHelloData h;
    h.logical_cores = cores;
    h.client_name = fmt::format("vassal{}", v);
    hub->push({st::hello_event(hub::ClientKey::vassal(v), st::process_uuid(1000 + v), h.encode())});
    m->poll_events(false, false);
  }
  void vassal_bytes(uint64_t v, std::vector<uint8_t> bytes) {
    hub->push({st::raw_message(hub::ClientKey::vassal(v), std::move(bytes))});
    m->poll_events(false, false);
  }
  // The last reply sent to `key`.
  std::vector<uint8_t> reply_to(const hub::ClientKey& key) {
    for (auto it = hub->sent.rbegin(); it != hub->sent.rend(); ++it)
      if (it->key == key) return it->bytes;
    return {};
  }
  // Collects `ids` as the selection's own tests and schedules them.
  void collect(const std::vector<std::string>& ids) {
    SessionCollectedTestsMsg msg;
    for (const auto& id : ids) {
      ts.baseline_test(id, 1s, true);
      msg.tests.push_back(TsFixture::collected(id));
    }
    msg.pgraph = graph_bytes();
    m->process_collected_tasks({std::move(msg)});
  }
  // A sender's whole graph and first delta, as a worker's first coverage message.
  static cov::BaselineAndDelta first_message() {
    pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
    g.enable_delta();
    live::testing::fill_graph(g, 2);
    graph_serde::SerializeSession ss;
    return std::get<cov::BaselineAndDelta>(take_delta(g, ss, true));
  }
  static std::vector<uint8_t> graph_bytes() { return first_message().graph; }

  TsFixture ts;
  st::ScriptedHub* hub = nullptr;
  testing::FakeSelection* sel = nullptr;
  std::shared_ptr<FakeHooks> hooks;
  std::shared_ptr<FakeProcess> proc;
  std::unique_ptr<MasterSession> m;
};

std::vector<uint8_t> test_payload(std::optional<CoverageStatsReport> stats, std::string report,
                                  CoverageMsg cov = cov::Empty{}) {
  wfin::Test t;
  if (stats) t.stats_report = encode_msg(*stats);
  t.coverage = encode_msg(cov);
  t.report_bytes.assign(report.begin(), report.end());
  return encode_worker_finished(WorkerFinishedMsg(std::move(t)));
}

// ---- hellos

TEST(MasterHello, PollRegimes) {
  struct Case {
    bool closing, draining;
  } cases[] = {{false, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("closing={} draining={}", c.closing, c.draining));
    MasterFx fx;
    scheduler::SchedHelloData h;
    h.logical_cores = 4;
    EXPECT_EQ(decode_msg<bool>(fx.m->hello_reply(hub::ClientKey::worker(1), h.encode(), c.closing, c.draining)),
              c.closing);
    auto app = decode_app_hello_reply(
        fx.m->hello_reply(hub::ClientKey::app_session(Uuid::from_u64_pair(1, 2)), h.encode(), c.closing, c.draining));
    EXPECT_EQ(app.closing, c.closing || c.draining);
    auto init = decode_vassal_init<SessionTypes>(
        fx.m->hello_reply(hub::ClientKey::vassal(0), h.encode(), c.closing, c.draining));
    EXPECT_EQ(init.already_closed, c.closing);
    EXPECT_EQ(init.worker_range, (WorkerRange{0, 2}));
  }
}

// Vassal numbers from the wire: outside the plan, or so large that the range would wrap onto
// other nodes' workers, get no workers and no link.
TEST(MasterHello, HostileVassalNumbers) {
  struct Case {
    uint64_t v;
    std::optional<WorkerRange> range;
  } cases[] = {{1, WorkerRange{2, 4}},
               {2, std::nullopt},
               {uint64_t{1} << 63, std::nullopt},
               {UINT64_MAX, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    MasterFx fx;
    fx.vassal_hello(c.v);
    auto init = decode_vassal_init<SessionTypes>(fx.reply_to(hub::ClientKey::vassal(c.v)));
    EXPECT_EQ(init.worker_range, c.range.value_or(WorkerRange{}));
    EXPECT_EQ(init.already_closed, !c.range.has_value());
    EXPECT_EQ(fx.m->vassal_links().find(c.v) != nullptr, c.range.has_value());
  }
}

// ---- vassal messages

TEST(MasterVassalMsg, HostileSenders) {
  MasterFx fx;
  fx.vassal_hello(0);
  fx.vassal_hello(1);
  testing::MasterLogs logs;
  // Another node's collection.
  SessionCollectedTestsMsg other;
  other.pgraph = MasterFx::graph_bytes();
  fx.vassal_bytes(1, encode_msg(BasicVassal2SchedMsg<SessionTypes>(
                         BasicCollectedTests<SessionTypes>{SessionCollectedTestsResult{std::move(other)}})));
  EXPECT_FALSE(fx.m->collect_succeeded().has_value());
  // A made-up result for a worker of node 0 from vassal 1.
  fx.vassal_bytes(1, encode_msg(BasicVassal2SchedMsg<SessionTypes>(
                         VassalTaskFinished{0, st::result(scheduler::TaskId{}, SpanResult::Timeout)})));
  // Garbage.
  fx.vassal_bytes(1, {7, 1, 2, 3});
  auto lines = logs.take();
  EXPECT_TRUE(has_line(lines, "Collected tests from vassal #1, not this node's #0; dropped"));
  EXPECT_TRUE(has_line(lines, "Task result from vassal #1 for worker #0 outside its range; dropped"));
  EXPECT_TRUE(has_line(lines, "Error while processing event: Cannot deserialize msg from vassal"));
  EXPECT_EQ(fx.sched().report.selected.finished(), 0u);
}

// An own vassal's collection that does not decode ends the wait as a failed collection.
TEST(MasterVassalMsg, UndecodableOwnCollectionIsAFailedCollection) {
  MasterFx fx;
  fx.vassal_hello(0);
  fx.vassal_bytes(0, {0, 0, 0xff, 0xff, 0xff});
  ASSERT_EQ(fx.m->collect_succeeded(), false);
  EXPECT_EQ(fx.sched().job.result, static_cast<uint8_t>(SpanResult::Error));
  EXPECT_NE(fx.sched().job.error.find("Cannot deserialize msg from vassal"), std::string::npos);
  auto out = fx.m->wait_for_vassal();
  EXPECT_EQ(out.workers, 2u);
}

// ---- the collection outcome

TEST(MasterCollect, Outcomes) {
  struct Case {
    const char* label;
    std::function<SessionCollectedTestsResult(MasterFx&)> make;
    bool ok;
    uint8_t result;
    std::string error;  // prefix
    size_t staged;
  };
  const Case cases[] = {
      {"good graph and tests",
       [](MasterFx& fx) {
         SessionCollectedTestsMsg msg;
         fx.ts.baseline_test("t/a.py::t0", 1s, true);
         msg.tests.push_back(TsFixture::collected("t/a.py::t0"));
         msg.pgraph = MasterFx::graph_bytes();
         return SessionCollectedTestsResult{std::move(msg)};
       },
       true, 0, "", 1},
      // Without the mend this was a good collection: nothing ran and a baseline was saved.
      {"graph that does not merge",
       [](MasterFx& fx) {
         SessionCollectedTestsMsg msg;
         fx.ts.baseline_test("t/a.py::t0", 1s, true);
         msg.tests.push_back(TsFixture::collected("t/a.py::t0"));
         msg.pgraph = {1, 2, 3};
         return SessionCollectedTestsResult{std::move(msg)};
       },
       false, 3, "deserializing vassal baseline", 0},
      {"no error texts", [](MasterFx&) { return SessionCollectedTestsResult{CollectErrors{{}, {9}}}; }, false, 3,
       "Load failure without error message", 0},
      {"one error", [](MasterFx&) { return SessionCollectedTestsResult{CollectErrors{{"boom"}, {9}}}; }, false, 3,
       "boom", 0},
      {"three errors",
       [](MasterFx&) { return SessionCollectedTestsResult{CollectErrors{{"e1", "e2", "e3"}, {9}}}; }, false, 3,
       "3 errors; first: e1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MasterFx fx;
    fx.m->process_collected_tasks(c.make(fx));
    EXPECT_EQ(fx.m->collect_succeeded(), c.ok);
    EXPECT_EQ(fx.sched().job.result, c.result);
    EXPECT_EQ(fx.sched().job.error.rfind(c.error, 0), 0u) << fx.sched().job.error;
    if (c.ok) {
      EXPECT_EQ(fx.m->test_scheduler().tasks.size(), c.staged);
    } else {
      // The tests may have been taken before the graph failed; nothing of them can run.
      size_t staged = 0;
      for (const auto& queue : fx.sched().staged) staged += queue.size();
      EXPECT_EQ(staged, 0u);
    }
  }
}

// ---- the wait for the own vassal

TEST(MasterWait, OwnVassalBoundLateVassalAndDisconnect) {
  {
    SCOPED_TRACE("never connects");
    MasterSettings s = fast_settings();
    s.own_vassal_bound = 300ms;
    MasterFx fx(s);
    try {
      fx.m->wait_for_vassal();
      ADD_FAILURE() << "no error";
    } catch (const vorn::Error& e) {
      EXPECT_STREQ(e.what(), "Own vassal did not connect within 300ms");
    }
    EXPECT_EQ(fx.sched().job.result, static_cast<uint8_t>(SpanResult::InternalError));
    EXPECT_EQ(fx.sched().job.error, "Test collection timeout");
    EXPECT_EQ(fx.proc->watchdog(), std::nullopt) << "returned to Python with the watchdog armed";
  }
  {
    SCOPED_TRACE("late vassal, slow collection, failed collection reports");
    MasterFx fx;
    scheduler::SchedHelloData h;
    h.logical_cores = 4;
    const auto t0 = fx.ts.clock->now();
    fx.hub->push({st::hello_event(hub::ClientKey::vassal(0), st::process_uuid(1), h.encode())}, t0 + 120s);
    fx.hub->push({st::raw_message(hub::ClientKey::vassal(0),
                                  encode_msg(BasicVassal2SchedMsg<SessionTypes>(BasicCollectedTests<SessionTypes>{
                                      SessionCollectedTestsResult{CollectErrors{{"bad"}, {4, 5}}}})))},
                 t0 + 900s);
    auto out = fx.m->wait_for_vassal();
    EXPECT_EQ(out.workers, 2u);
    EXPECT_EQ(out.failed_reports, (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(fx.proc->watchdog(), std::nullopt);
    EXPECT_GT(fx.proc->kicks, 2);
  }
  {
    SCOPED_TRACE("disconnects before its collection");
    MasterFx fx;
    fx.vassal_hello(0);
    fx.hub->push({st::disconnected(hub::ClientKey::vassal(0))});
    try {
      fx.m->wait_for_vassal();
      ADD_FAILURE() << "no error";
    } catch (const vorn::Error& e) {
      EXPECT_STREQ(e.what(), "Own vassal disconnected before tests collected");
    }
    EXPECT_EQ(fx.sched().job.error, "Test collection could not start");
  }
}

// ---- results

TEST(MasterResults, RepeatedResultMergedNotRecorded) {
  MasterFx fx;
  fx.collect({"t/a.py::t0"});
  scheduler::Task* task = &fx.m->test_scheduler().tasks.front();
  auto msg = st::result(task->subtasks[0].item.task_id, SpanResult::Ok);
  msg.span.name = "t/a.py::t0";
  CoverageStatsReport stats;
  stats.stats_id = "w0";
  stats.seq = 1;
  msg.payload = test_payload(stats, "first");
  const auto key = hub::ClientKey::worker(0);
  fx.m->process_task_finished(key, msg, false, task);
  // The same test again, failed this time: a replay or the vassal's made-up time-out.
  auto again = st::result(task->subtasks[0].item.task_id, SpanResult::Timeout);
  again.span.name = "t/a.py::t0";
  stats.seq = 2;
  again.payload = test_payload(stats, "again");
  fx.m->process_task_finished(key, again, true, task);
  EXPECT_EQ(fx.hooks->reports, (std::vector<std::string>{"first"}));
  EXPECT_EQ(fx.m->coverage_stats().at("w0").seq, 2u) << "the repeated result's statistics are kept";
  EXPECT_TRUE(fx.m->notifier()->pending_failures().empty()) << "no notification for a repeated result";
  EXPECT_EQ(fx.m->test_scheduler().tasks.size(), 1u) << "no rerun staged";
}

TEST(MasterResults, RescheduleThenPassClearsFailureMark) {
  MasterFx fx;
  auto& ts = fx.m->test_scheduler();
  ts.project.flaky_tail_run = true;
  ts.rerun_limit = 10s;
  fx.collect({"t/a.py::t0"});
  scheduler::Task* task = &ts.tasks.front();
  auto fail = st::result(task->subtasks[0].item.task_id, SpanResult::Failed, 1'000'000, "assert 1 == 2");
  fail.span.name = "t/a.py::t0";
  fail.payload = test_payload(std::nullopt, "");
  fx.m->process_task_finished(hub::ClientKey::worker(0), fail, false, task);
  ASSERT_EQ(ts.tasks.size(), 2u) << "rescheduled";
  ASSERT_EQ(fx.m->notifier()->pending_failures().size(), 1u);
  EXPECT_FALSE(fx.m->notifier()->pending_failures()[0].is_final);
  scheduler::Task* again = &ts.tasks.back();
  auto pass = st::result(again->subtasks[0].item.task_id, SpanResult::Ok);
  pass.span.name = "t/a.py::t0";
  pass.payload = test_payload(std::nullopt, "");
  fx.m->process_task_finished(hub::ClientKey::worker(1), pass, false, again);
  EXPECT_TRUE(fx.m->notifier()->pending_failures().empty());
}

// A test whose worker went away three times is counted KILLED by the scheduler itself, with
// no worker payload: the master finishes it like any result.
TEST(MasterResults, SchedulersKilledResultWithoutPayload) {
  MasterFx fx;
  fx.collect({"t/a.py::t0"});
  scheduler::Task* task = &fx.m->test_scheduler().tasks.front();
  auto killed = st::result(task->subtasks[0].item.task_id, SpanResult::Killed, 0,
                           "Worker disconnected 3 times while running this test");
  killed.span.name = "t/a.py::t0";
  ASSERT_TRUE(killed.payload.empty());
  EXPECT_NO_THROW(fx.m->process_task_finished(hub::ClientKey::worker(0), killed, false, task));
  EXPECT_TRUE(fx.hooks->reports.empty()) << "no report bytes reach the plugin";
  // A worker's own empty payload stays undecodable.
  auto ok = st::result(task->subtasks[0].item.task_id, SpanResult::Ok);
  EXPECT_THROW(fx.m->process_task_finished(hub::ClientKey::worker(0), ok, true, task), vorn::Error);
}

TEST(MasterResults, UndecodablePayloads) {
  MasterFx fx;
  testing::MasterLogs logs;
  std::vector<scheduler::SchedulerEvent> evs;
  scheduler::ev::Message msg{hub::Bytes(std::vector<uint8_t>{2, 0xff}), hub::ClientKey::worker(1)};
  evs.emplace_back(msg);
  scheduler::ev::TaskFinished fin;
  fin.key = hub::ClientKey::worker(1);
  fin.msg.payload = {9, 9};
  evs.emplace_back(fin);
  fx.m->process_events(evs);
  auto lines = logs.take();
  EXPECT_TRUE(has_line(lines, "Error while processing event: Error deserializing worker message from worker #1"));
  EXPECT_TRUE(has_line(lines, "Error while processing event: Error deserializing worker #1 finished message"));
}

// ---- coverage

TEST(MasterCoverage, DriftDropsSyncerAndClosesWorker) {
  for (bool drift : {false, true}) {
    SCOPED_TRACE(drift ? "drift" : "in step");
    MasterFx fx;
    fx.hub->push({st::worker_hello(1, st::process_uuid(1))});
    fx.m->poll_events(false, false);
    ASSERT_TRUE(fx.m->has_syncer(hub::ClientKey::worker(1)));
    auto first = MasterFx::first_message();
    if (drift) first.snapshot.push_back(1);
    testing::MasterLogs logs;
    fx.m->process_worker_message(hub::ClientKey::worker(1),
                                 encode_worker_finished(WorkerFinishedMsg(wfin::BatchFinished{encode_msg(CoverageMsg(first))})));
    EXPECT_EQ(fx.m->has_syncer(hub::ClientKey::worker(1)), !drift);
    EXPECT_EQ(has_line(logs.take(), "coverage stream drift from worker #1"), drift);
    EXPECT_EQ(fx.hub->closed.size(), drift ? 1u : 0u);
    if (!drift) continue;
    fx.m->process_coverage_msg(hub::ClientKey::worker(1), cov::Delta{{}, {}});
    EXPECT_TRUE(has_line(logs.take(), "WARNING delta from worker #1 with no active syncer, dropping"));
  }
}

// A worker forked from the vassal after its collection goes on with the stream the collected
// graph was written on: its first message is a delta against the vassal's graph, which the
// master's syncer for it takes from the collection instead of a whole graph of its own.
TEST(MasterCoverage, ForkedWorkerGoesOnFromTheCollection) {
  enum class Before { Collection, Nothing, WholeGraph };
  struct Case {
    const char* label;
    Before before;
    bool other_base;
    bool kept;
  } cases[] = {{"in step", Before::Collection, false, true},
               {"forked at another state", Before::Collection, true, false},
               {"no collection merged", Before::Nothing, false, false},
               {"after a whole graph of its own", Before::WholeGraph, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MasterFx fx;
    // The vassal: its collected graph, written on the session its workers inherit.
    pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
    live::testing::fill_graph(g, 2);
    graph_serde::SerializeSession ws;
    SessionCollectedTestsMsg collected;
    collected.pgraph = graph_serde::to_bytes(g.core, ws);
    g.enable_delta();
    if (c.before == Before::Collection) fx.m->process_collected_tasks({std::move(collected)});
    const auto worker = hub::ClientKey::worker(1);
    fx.hub->push({st::worker_hello(1, st::process_uuid(1))});
    fx.m->poll_events(false, false);
    if (c.before == Before::WholeGraph) fx.m->process_coverage_msg(worker, MasterFx::first_message());
    ASSERT_TRUE(fx.m->has_syncer(worker));

    // The forked worker runs a test that reaches a module of the vassal's graph.
    auto test_after_fork = [&](const std::string& name) {
      pgraph::CoverageSpan* t = g.get_span("test", name, 0x20);
      t->collector.add_callee(pgraph::merge_testing::unit(g.core.modules.get(1)->get(), 1));
      t->result = pgraph::SpanResult::Ok;
    };
    std::vector<uint64_t> base = ws.take_state_snapshot();
    test_after_fork("tests/test_x.py::forked_0");
    if (c.other_base) base.back() -= 1;
    testing::MasterLogs logs;
    fx.m->process_coverage_msg(worker, take_forked_delta(g, ws, base));
    const auto lines = logs.take();
    EXPECT_EQ(fx.m->has_syncer(worker), c.kept);
    EXPECT_EQ(fx.hub->closed.size(), c.kept ? 0u : 1u);
    EXPECT_EQ(has_line(lines, "forked stream from worker #1"), !c.kept);
    const pgraph::CorePGraph& live = fx.proc->lang().inner().pgraph.core;
    // Merged with what it reached: the vassal's module, mapped when the collection was.
    auto reached = [&](const char* key) -> size_t {
      const auto* span = live.spans.get(key);
      return span == nullptr ? 0 : (*span)->collector.units.size();
    };
    EXPECT_EQ(reached("test:tests/test_x.py::forked_0"), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    // Later deltas go on as on any stream, in step with the sender.
    test_after_fork("tests/test_x.py::forked_1");
    fx.m->process_coverage_msg(worker, take_delta(g, ws, false));
    EXPECT_TRUE(fx.m->has_syncer(worker));
    EXPECT_FALSE(has_line(logs.take(), "drift"));
    EXPECT_EQ(reached("test:tests/test_x.py::forked_1"), 1u);
    // The run's end: the workers' streams, and the collection they went on from, go before
    // the save encodes the graph; what they merged stays.
    fx.m->run();
    EXPECT_FALSE(fx.m->has_syncer(worker));
    EXPECT_EQ(std::count(fx.proc->calls.begin(), fx.proc->calls.end(), "save_baseline"), 1);
    EXPECT_EQ(reached("test:tests/test_x.py::forked_1"), 1u);
  }
}

// ---- the run and the end

TEST(MasterRun, LoopEnds) {
  {
    SCOPED_TRACE("nothing to run: no vassal check");
    MasterFx fx;
    testing::MasterLogs logs;
    fx.m->process_collected_tasks({SessionCollectedTestsMsg{.coverage_stats = {}, .tests = {}, .deselected = {},
                                                            .pgraph = MasterFx::graph_bytes()}});
    fx.m->run();
    EXPECT_FALSE(has_line(logs.take(), "All vassals disconnected"));
    EXPECT_EQ(fx.proc->watchdog(), std::nullopt);
  }
  {
    SCOPED_TRACE("the last vassal goes with tests left");
    MasterFx fx;
    fx.vassal_hello(0);
    fx.collect({"t/a.py::t0"});
    fx.hub->push({st::disconnected(hub::ClientKey::vassal(0))});
    testing::MasterLogs logs;
    fx.m->run();
    EXPECT_TRUE(has_line(logs.take(), "ERROR All vassals disconnected before all tests finished"));
    EXPECT_EQ(fx.sched().job.result, static_cast<uint8_t>(SpanResult::Failed));
    EXPECT_EQ(fx.sched().job.error, "All vassals disconnected before all tests finished");
    EXPECT_EQ(std::count(fx.proc->calls.begin(), fx.proc->calls.end(), "save_baseline"), 0);
  }
}

// pytest's -x reached (or a test's KeyboardInterrupt): the plugin's answer ends the run with
// tests left, which are not reported as unfinished and leave no baseline.
TEST(MasterRun, ThePluginEndsTheRun) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the plugin stops" : "the plugin goes on");
    MasterFx fx;
    fx.vassal_hello(0);
    fx.collect({"t/a.py::t0", "t/a.py::t1"});
    fx.hooks->stop = stop;
    scheduler::Task* task = &fx.m->test_scheduler().tasks.front();
    auto fail = st::result(task->subtasks[0].item.task_id, SpanResult::Failed, 1'000'000, "assert 1 == 2");
    fail.span.name = task->subtasks[0].item.name;
    fail.payload = test_payload(std::nullopt, "failed");
    fx.m->process_task_finished(hub::ClientKey::worker(0), fail, false, task);
    // Without the stop the loop only ends when the vassal goes.
    fx.hub->push({st::disconnected(hub::ClientKey::vassal(0))});
    testing::MasterLogs logs;
    fx.m->run();
    const auto lines = logs.take();
    EXPECT_EQ(has_line(lines, "All vassals disconnected"), !stop);
    EXPECT_EQ(has_line(lines, "The plugin ended the run;"), stop);
    // Only a lost vassal reports what never ran (t1, t0's rerun): a stopped run shows only what finished.
    EXPECT_EQ(fx.hooks->results.size(), stop ? 1u : 3u);
    // A job that saves no baseline must not be looked up as one, as an interrupted job is not.
    EXPECT_EQ(fx.sched().job.result, static_cast<uint8_t>(stop ? SpanResult::Killed : SpanResult::Failed));
    EXPECT_EQ(std::count(fx.proc->calls.begin(), fx.proc->calls.end(), "save_baseline"), 0);
  }
}

TEST(MasterRun, RedundantTestsMarked) {
  MasterFx fx(fast_settings(), /*skip_redundant=*/true);
  TestDef* skipped = fx.ts.baseline_test("t/a.py::kept", 1s, false);
  skipped->add_baseline(&fx.ts.job_b, SpanResult::Ok);
  TestDef* runs = fx.ts.baseline_test("t/a.py::runs", 1s, true);
  fx.m->process_collected_tasks({SessionCollectedTestsMsg{
      .coverage_stats = {},
      .tests = {TsFixture::collected("t/a.py::kept"), TsFixture::collected("t/a.py::runs")},
      .deselected = {},
      .pgraph = MasterFx::graph_bytes()}});
  fx.vassal_hello(0);
  log::set_min_level(log::Level::Debug);
  testing::MasterLogs logs;
  fx.hub->push({st::disconnected(hub::ClientKey::vassal(0))});
  fx.m->run();
  log::set_min_level(log::Level::Info);
  size_t lines = 0;
  for (const auto& l : logs.take())
    if (l.find("DEBUG Test excluded, unmodified from previous job") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2u) << "one line per baseline";
  EXPECT_EQ(skipped->task_def.result, SpanResult::SkippedRedundant);
  EXPECT_NE(runs->task_def.result, SpanResult::SkippedRedundant);
}

TEST(MasterRun, DrainWindowEndsWithQuietApp) {
  MasterFx fx;
  const Uuid app = Uuid::from_u64_pair(7, 7);
  scheduler::SchedHelloData h;
  h.client_name = "app";
  fx.hub->push({st::hello_event(hub::ClientKey::app_session(app), st::process_uuid(77), h.encode())});
  fx.m->poll_events(false, false);
  ASSERT_EQ(fx.m->app_syncer_count(), 1u);
  fx.m->process_collected_tasks({SessionCollectedTestsMsg{.coverage_stats = {}, .tests = {}, .deselected = {},
                                                          .pgraph = MasterFx::graph_bytes()}});
  testing::MasterLogs logs;
  fx.m->run();
  EXPECT_TRUE(has_line(logs.take(), "Master drain: 300ms without app coverage; 1 app syncer(s) still connected"));
}

TEST(MasterExit, SignalAndResults) {
  struct Case {
    const char* label;
    std::optional<int> sig;
    uint8_t result;
    int32_t status;
    std::string error;
  } cases[] = {
      {"ok", std::nullopt, 1, 0, ""},
      {"failed", std::nullopt, 2, 1, ""},
      {"never set", std::nullopt, 0, 1, ""},
      // the status a shell gives a process SIGTERM killed, as plain pytest's
      {"SIGTERM over an earlier result", 15, 1, 143, "Killed by SIGTERM (15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MasterFx fx;
    fx.proc->crash_.signal = c.sig;
    if (c.sig) fx.proc->crash_.name = "SIGTERM";
    fx.sched().job.result = c.result;
    auto proc = fx.proc;
    MasterSession* raw = fx.m.get();
    std::unique_ptr<TestSession> self = std::move(fx.m);
    EXPECT_EQ(raw->get_exit_status(std::move(self), std::nullopt), c.status);
    EXPECT_EQ(proc->watchdog(), std::nullopt);
    if (!c.error.empty()) {
      EXPECT_TRUE(has_line(proc->calls, "close_trace 5"));
    }
  }
}

TEST(MasterLoad, ThreadStartFailureIsAnError) {
  MasterSettings s = fast_settings();
  s.threaded = true;
  testing::TsFixture ts;
  auto proc = std::make_shared<FakeProcess>();
  auto hooks = std::make_shared<FakeHooks>();
  hooks->self = hooks;
  MasterParts parts;
  parts.test_scheduler = std::move(ts.ts);
  parts.session_hooks = hooks;
  parts.process = proc;
  parts.forker = std::make_shared<RefusingForker>();
  parts.settings = s;
  std::unique_ptr<TestSession> m = MasterSession::create(std::move(parts));
  TestSession* raw = m.get();
  try {
    (void)raw->finish_load(std::move(m));
    ADD_FAILURE() << "no error";
  } catch (const vorn::Error& e) {
    EXPECT_EQ(std::string_view(e.what()).rfind("Cannot start vassal thread", 0), 0u) << e.what();
  }
}

// A fork that fails leaves the tracer's threads running: the process goes on to report the
// error, and its telemetry must still go out.
TEST(MasterLoad, FailedForkRestartsTheTracerThreads) {
  testing::TsFixture ts;
  auto proc = std::make_shared<FakeProcess>();
  MasterParts parts;
  parts.test_scheduler = std::move(ts.ts);
  parts.process = proc;
  parts.forker = std::make_shared<RefusingForker>();
  parts.settings = fast_settings();
  std::unique_ptr<TestSession> m = MasterSession::create(std::move(parts));
  TestSession* raw = m.get();
  EXPECT_THROW((void)raw->finish_load(std::move(m)), vorn::Error);
  const auto stopped = std::find(proc->calls.begin(), proc->calls.end(), "stop_tracer_threads");
  ASSERT_NE(stopped, proc->calls.end());
  EXPECT_NE(std::find(stopped, proc->calls.end(), "start_tracer_threads"), proc->calls.end());
}

// ---- a whole run: the forked local vassal and its forked workers on the loopback transport

// The master's hub, noting on a pipe every release and shutdown in any process.
struct MarkingHub final : hub::Hub {
  MarkingHub(int listen_fd, int mark_fd) : inner(listen_fd), mark(mark_fd) {}
  ~MarkingHub() override { note('d'); }
  std::vector<hub::PollEvent> poll(std::optional<nanoseconds> t, std::span<const int> fds) override {
    return inner.poll(t, fds);
  }
  void send(const hub::ClientKey& k, const Uuid& u, std::vector<uint8_t> m) override { inner.send(k, u, std::move(m)); }
  void close_client(const hub::ClientKey& k, const Uuid& u) override {
    note('c');
    inner.close_client(k, u);
  }
  void shutdown() override {
    note('s');
    inner.shutdown();
  }
  void note(char c) const { (void)!::write(mark, &c, 1); }
  hub::DirectSocketHub inner;
  int mark;
};

// The forked child inherits the master session with the parent's listener and rows: it only
// forgets them, dropping its copies of the hub's descriptors. Here its vassal cannot connect,
// so it ends at once; no client may have been closed and nothing shut down in it.
TEST(MasterEndToEnd, ForkedChildOnlyForgetsTheMaster) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a forked child of a multi-threaded test program";
#endif
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  uint16_t port = 0;
  const int fd = hub::test::listen_loopback(port);
  uint16_t dead_port = 0;
  ::close(hub::test::listen_loopback(dead_port));  // nobody listens there
  auto factory = std::make_shared<hub::DirectSocketFactory>(
      hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", dead_port)));
  auto hooks = std::make_shared<FakeHooks>();
  hooks->self = hooks;
  std::unique_ptr<TestSession> m = loopback_master(fd, factory, std::make_shared<testing::ScriptedForker>(), hooks,
                                                   std::make_shared<FakeProcess>(), false,
                                                   std::make_unique<MarkingHub>(fd, marks[1]));
  auto* master = dynamic_cast<MasterSession*>(m.get());
  const pid_t parent = ::getpid();
  m = master->finish_load(std::move(m));
  if (::getpid() != parent) ::_exit(91);  // the child's vassal came back: not expected here
  ASSERT_TRUE(master->local_vassal_pid().has_value());
  int st = 0;
  ASSERT_EQ(::waitpid(*master->local_vassal_pid(), &st, 0), *master->local_vassal_pid());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "the vassal's failed connection: " << st;
  m.reset();  // the parent's own release: its hub goes now
  ::close(marks[1]);
  char buf[16];
  const ssize_t n = ::read(marks[0], buf, sizeof buf);
  ::close(marks[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "dd")
      << "each process released its own hub, none closed a client or shut the listener down";
}

TEST(MasterEndToEnd, ForkedVassalAndWorkers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked vassal and workers start threads, which TSan refuses after a multi-threaded fork";
#endif
  uint16_t port = 0;
  const int fd = hub::test::listen_loopback(port);
  auto factory = std::make_shared<hub::DirectSocketFactory>(
      hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port)));
  auto forker = std::make_shared<testing::ScriptedForker>();
  auto hooks = std::make_shared<testing::ScriptedHooks>(
      testing::Scenario::parse(R"({"tests": {"t/a.py::ok": {"outcome": "passed", "result": 1},
                                             "t/a.py::bad": {"outcome": "failed", "result": 2},
                                             "t/b.py::ok2": {"outcome": "passed", "result": 1, "sleep_ms": 20}},
                                   "collect": ["t/a.py::ok", "t/a.py::bad", "t/b.py::ok2"]})"),
      forker);
  auto proc = std::make_shared<FakeProcess>();
  VassalSettings vs;
  vs.exit_grace = 500ms;
  vs.kill_grace = 500ms;
  vs.workers_per_node = 2;
  proc->vassal = std::make_shared<testing::FakeVassalProcess>(vs);
  proc->seams.fill_collected = [](SessionCollectedTestsMsg& msg) { msg.pgraph = MasterFx::graph_bytes(); };
  const pid_t parent = ::getpid();
  MasterSession* master = nullptr;
  testing::DriverSeams<SessionTypes> seams;
  seams.build = [&](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) -> std::unique_ptr<TestSession> {
    auto m = loopback_master(fd, factory, std::move(f), std::move(h), proc);
    master = m.get();
    return m;
  };
  seams.wait_for_vassal = [](TestSession& s) {
    auto got = dynamic_cast<MasterSession&>(s).wait_for_vassal();
    EXPECT_EQ(got.workers, 2u);
    EXPECT_FALSE(got.failed_reports.has_value());
  };
  testing::MasterLogs logs;
  log::set_min_level(log::Level::Debug);
  const testing::DriveSummary out = testing::drive_session<SessionTypes>(seams, hooks, forker);
  // The forked vassal never comes back here: its process ends with its own status.
  if (::getpid() != parent) ::_exit(90);
  EXPECT_EQ(out.role, "MasterSession");
  EXPECT_EQ(out.exit_status, 1) << "a test failed";
  EXPECT_EQ(out.reports.size(), 3u);
  ASSERT_FALSE(out.forks.empty());
  EXPECT_EQ(out.forks[0].process_label, "vassal0");
  const auto lines = logs.take();
  EXPECT_TRUE(has_line(lines, "Vassal #0 connected, cores="));
  EXPECT_TRUE(has_line(lines, "Closing 1 vassals"));
  EXPECT_FALSE(has_line(lines, "Local vassal did not exit gracefully"));
  EXPECT_TRUE(has_line(lines, "Local vassal exited"));
  (void)master;
}

// What /proc says descriptor `fd` of this process is ("socket:[123]").
std::string fd_target(int fd) {
  char buf[256];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The "N -> target" lines of `ls -l /proc/.../fd` under each heading line.
std::map<std::string, std::map<int, std::string>> fd_listings(const std::string& path) {
  std::map<std::string, std::map<int, std::string>> out;
  std::ifstream in(path);
  std::string line, heading;
  while (std::getline(in, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) {
      if (!line.empty() && !line.starts_with("total")) heading = line;
      continue;
    }
    const size_t space = line.rfind(' ', arrow - 1);
    out[heading][std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

// A worker holds none of the master's sockets (the forked vassal closed the listener and
// connections it inherited), and a program a test starts holds none of the worker's: what
// the engine opens is close-on-exec. The run presents its secret throughout.
TEST(MasterEndToEnd, WorkersAndTheirProgramsHoldNoneOfTheMastersSockets) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked vassal and workers start threads, which TSan refuses after a multi-threaded fork";
#endif
  // What the test program itself was started with passes on as it is: not ours to judge.
  std::set<int> inherited;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int n = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(n, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(n);
  }
  char tmpl[] = "/tmp/vorn_fds_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out_path = std::string(tmpl) + "/fds.txt";
  uint16_t port = 0;
  const int fd = hub::test::listen_loopback(port);
  const std::string listener = fd_target(fd);
  ASSERT_TRUE(listener.starts_with("socket:")) << listener;
  const hub::RunSecret secret = hub::RunSecret::generate();
  auto factory = std::make_shared<hub::DirectSocketFactory>(
      hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port)));
  factory->secret = secret;
  auto forker = std::make_shared<testing::ScriptedForker>();
  const std::string scenario = nlohmann::json{
      {"tests",
       {{"t/a.py::starts_a_program",
         {{"outcome", "passed"},
          {"result", 1},
          {"exec", "echo program; ls -l /proc/self/fd; echo worker; ls -l /proc/$PPID/fd"},
          {"exec_out", out_path}}}}},
      {"collect", {"t/a.py::starts_a_program"}}}.dump();
  auto hooks = std::make_shared<testing::ScriptedHooks>(testing::Scenario::parse(scenario), forker);
  auto proc = std::make_shared<FakeProcess>();
  VassalSettings vs;
  vs.exit_grace = 500ms;
  vs.kill_grace = 500ms;
  vs.workers_per_node = 2;
  proc->vassal = std::make_shared<testing::FakeVassalProcess>(vs);
  proc->seams.fill_collected = [](SessionCollectedTestsMsg& msg) { msg.pgraph = MasterFx::graph_bytes(); };
  const pid_t parent = ::getpid();
  testing::DriverSeams<SessionTypes> seams;
  seams.build = [&](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) -> std::unique_ptr<TestSession> {
    return loopback_master(fd, factory, std::move(f), std::move(h), proc, false,
                           std::make_unique<hub::DirectSocketHub>(fd, hub::DirectHubLimits{}, secret));
  };
  seams.wait_for_vassal = [](TestSession& s) { (void)dynamic_cast<MasterSession&>(s).wait_for_vassal(); };
  const testing::DriveSummary out = testing::drive_session<SessionTypes>(seams, hooks, forker);
  if (::getpid() != parent) ::_exit(90);
  EXPECT_EQ(out.exit_status, 0);
  ASSERT_EQ(out.reports.size(), 1u);

  const auto listings = fd_listings(out_path);
  ASSERT_TRUE(listings.contains("program") && listings.contains("worker")) << "the program ran and listed both";
  EXPECT_FALSE(listings.at("worker").empty());
  for (const auto& [n, target] : listings.at("worker")) EXPECT_NE(target, listener) << "the worker's descriptor " << n;
  for (const auto& [n, target] : listings.at("program")) {
    // Its own standard streams, and the directory `ls` reads.
    if (n <= 2 || inherited.contains(n) || target.starts_with("/proc/")) continue;
    ADD_FAILURE() << "the program inherited descriptor " << n << " -> " << target;
  }
  std::filesystem::remove_all(tmpl);
}

// A vassal thread that fails after connecting ends; the master sees its connection go, as
// for a forked vassal, instead of dying with it.
TEST(MasterEndToEnd, ThreadedVassalFailureIsADisconnect) {
  uint16_t port = 0;
  const int fd = hub::test::listen_loopback(port);
  auto factory = std::make_shared<hub::DirectSocketFactory>(
      hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port)));
  auto forker = std::make_shared<testing::ScriptedForker>();
  auto hooks = std::make_shared<FakeHooks>();
  hooks->self = hooks;
  auto proc = std::make_shared<FakeProcess>();
  VassalSettings vs;
  vs.threaded = true;
  proc->vassal = std::make_shared<testing::FakeVassalProcess>(vs);
  auto m = loopback_master(fd, factory, forker, hooks, proc, /*threaded=*/true);
  testing::MasterLogs logs;
  TestSession* raw = m.get();
  std::unique_ptr<TestSession> slot = raw->finish_load(std::move(m));
  ASSERT_EQ(slot.get(), raw);
  try {
    dynamic_cast<MasterSession&>(*slot).wait_for_vassal();
    ADD_FAILURE() << "no error";
  } catch (const vorn::Error& e) {
    EXPECT_STREQ(e.what(), "Own vassal disconnected before tests collected");
  }
  forker->join_threads();
  EXPECT_TRUE(has_line(logs.take(), "ERROR Threaded vassal failed: no vassal here"));
}

// ---- construction and loading

TEST(MasterNew, Banner) {
  StartBanner b{.now = UtcTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + 13h + 5min + 9s + 250ms),
                .job_ref = "j0307.12",
                .job_link = "http://web.example/jobs/u",
                .ci_label = "cli",
                .node_index = 1,
                .node_count = 3,
                .workers_per_node = 4,
                .branch = "feat",
                .target_branch = "",
                .commit = "abc",
                .version = "1.2.3",
                .project_dir = "/p",
                .venv = "/v",
                .threaded = false,
                .capture_term = true,
                .skip_redundant = true};
  EXPECT_EQ(start_banner(b),
            "\n***\n*** VORN SESSION START: 2026-03-07 13:05:09Z\n*** See j0307.12 | http://web.example/jobs/u?src=cli\n"
            "***\n*** MASTER: this is node 2/3, running the scheduler for all nodes (4 workers each)\n"
            "*** branch=feat commit_hash=abc\n*** vorn_version=1.2.3 project_dir=/p venv=/v\n"
            "*** threaded=false capture_term=true skip_redundant=true\n***");
  b.target_branch = "main";
  EXPECT_NE(start_banner(b).find("*** branch=feat target_branch=main commit_hash=abc\n"), std::string::npos);
}

MasterNewArgs offline_new_args(std::shared_ptr<live::SessionConfig> cfg) {
  MasterNewArgs a;
  cfg->role = st::offline_db();
  cfg->run.skip_redundant = true;
  a.config = std::move(cfg);
  a.job.branch = "feat";
  a.job.serial = 12;
  a.job.date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7};
  a.parallel.node_count = 1;
  a.parallel.workers_per_node = 2;
  auto clock = std::make_shared<st::VirtualClock>();
  a.hub = std::make_unique<st::ScriptedHub>(clock);
  a.project = env::ProjectConfig::create("");
  a.selection = std::make_unique<testing::FakeSelection>();
  a.job_ref = std::make_shared<std::string>();
  a.process = std::make_shared<FakeProcess>();
  a.config_input.ignore_baseline = true;
  a.settings = fast_settings();
  return a;
}

// Offline the construction touches no database (the address given would refuse), the job's
// reference reaches the bundle and the baseline rule is applied.
TEST(MasterNew, OfflineAndTheBaselineRule) {
  auto cfg = std::make_shared<live::SessionConfig>();
  MasterNewArgs a = offline_new_args(cfg);
  a.project.worker.min_uptime_for_voluntary_restart = std::chrono::seconds(42);
  auto ref = a.job_ref;
  bool admin_read = false;
  a.read_admin_row = [&](const api::ChClientSync&) -> api::Config {
    admin_read = true;
    return {};
  };
  cfg.reset();
  testing::MasterLogs logs;
  auto m = MasterSession::create_new(std::move(a));
  EXPECT_FALSE(admin_read);
  EXPECT_EQ(*ref, "j0307.12");
  EXPECT_FALSE(m->test_scheduler().config->run.skip_redundant) << "ignore_baseline turns skip_redundant off";
  EXPECT_EQ(m->test_scheduler().config->run.duration_c, std::chrono::seconds(42)) << "the project's recycle threshold";
  EXPECT_TRUE(has_line(logs.take(), "*** MASTER: this is node 1/1, running the scheduler for all nodes (2 workers each)"));
}

// A fake selection's answers, for selections that change one of them.
struct ForwardingSelection : TestSelection {
  testing::FakeSelection inner;
  TestRegistry& registry() override { return inner.registry(); }
  live::LoadPlan& load_plan() override { return inner.load_plan(); }
  bool failed_to_load(std::string_view p) const override { return inner.failed_to_load(p); }
  TestDef* add_test(std::string_view id, nanoseconds expected, live::LangSession& lang,
                    std::vector<const TestFixture*> fixtures, scheduler::QueueId queue, std::optional<bool> tail_run,
                    std::optional<uint8_t> max_runs, nanoseconds timeout) override {
    return inner.add_test(id, expected, lang, std::move(fixtures), queue, tail_run, max_runs, timeout);
  }
  void copy_excluded_coverage(live::LangSession& lang) override { inner.copy_excluded_coverage(lang); }
};

// The selection's post-merge branches are the ones the construction settled (the CI's merge
// target and default branch here), before the selection loads any baseline.
TEST(MasterNew, SelectionGetsTheSettledPostMergeBranches) {
  struct Recording final : ForwardingSelection {
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    void set_master_config(const MasterConfig& c) override { *seen = c.postmerge_branches(); }
  };
  MasterNewArgs a = offline_new_args(std::make_shared<live::SessionConfig>());
  a.config_input.ci_merge_target = "release/2";
  a.config_input.ci_default_branch = "main";
  auto selection = std::make_unique<Recording>();
  auto seen = selection->seen;
  a.selection = std::move(selection);
  auto m = MasterSession::create_new(std::move(a));
  EXPECT_EQ(*seen, (std::vector<std::string>{"release/2", "main"}));
}

TEST(MasterNewDeathTest, SharedConfig) {
  auto cfg = std::make_shared<live::SessionConfig>();
  EXPECT_DEATH((void)MasterSession::create_new(offline_new_args(cfg)), "session config already shared");
}

// A selection whose baseline store is down.
struct FailingSelection final : ForwardingSelection {
  void load_baselines(live::LangSession&, db::JobStatus&) override { throw vorn::Error("baseline store down"); }
};

// The test scope's failed files reach the selection, whose failed_to_load answers from them.
struct ScopeLang final : live::testing::LoaderLang<pgraph::merge_testing::WorkspaceLoader> {
  live::TestScope load_test_scope() override {
    live::TestScope s;
    s.failed_files = {"tests/test_broken.py"};
    return s;
  }
};
struct ScopeSelection final : TestSelection {
  testing::FakeSelection inner;
  live::TestScope scope;
  TestRegistry& registry() override { return inner.registry(); }
  live::LoadPlan& load_plan() override { return inner.load_plan(); }
  bool failed_to_load(std::string_view p) const override { return scope.failed_files.contains(std::string(p)); }
  TestDef* add_test(std::string_view, nanoseconds, live::LangSession&, std::vector<const TestFixture*>,
                    scheduler::QueueId, std::optional<bool>, std::optional<uint8_t>, nanoseconds) override {
    return nullptr;
  }
  void copy_excluded_coverage(live::LangSession&) override {}
  void set_test_scope(live::TestScope s) override { scope = std::move(s); }
};

TEST(MasterLoad, TestScopeReachesTheSelection) {
  testing::TsFixture ts;
  ts.ts->selection = std::make_unique<ScopeSelection>();
  MasterParts parts;
  parts.test_scheduler = std::move(ts.ts);
  parts.process = std::make_shared<testing::BasicFakeProcess<ScopeLang>>();
  parts.settings = fast_settings();
  auto m = MasterSession::create(std::move(parts));
  m->load();
  EXPECT_TRUE(m->test_scheduler().selection->failed_to_load("tests/test_broken.py"));
}

TEST(MasterLoad, BaselineModes) {
  struct Case {
    const char* label;
    bool offline, ignore, fail;
    const char* line;
  } cases[] = {
      {"offline", true, false, false, "INFO Offline mode, no tests will be auto-skipped"},
      {"ignored, also offline", true, true, false, "INFO Baselines ignored by configuration, no tests will be auto-skipped"},
      {"baselines fail", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MasterSettings s = fast_settings();
    s.offline = c.offline;
    s.ignore_baseline = c.ignore;
    s.threaded = true;  // a forked vassal's master reads its baselines after the fork
    testing::TsFixture ts;
    ts.ts->selection = std::make_unique<FailingSelection>();
    auto proc = std::make_shared<FakeProcess>();
    MasterParts parts;
    parts.test_scheduler = std::move(ts.ts);
    parts.process = proc;
    parts.settings = s;
    auto m = MasterSession::create(std::move(parts));
    testing::MasterLogs logs;
    if (c.fail) {
      EXPECT_THROW(m->load(), vorn::Error);
      EXPECT_EQ(m->scheduler().job.result, static_cast<uint8_t>(SpanResult::Error));
      EXPECT_TRUE(has_line(proc->calls, "close_trace 3"));
    } else {
      m->load();
      EXPECT_TRUE(has_line(logs.take(), c.line));
    }
  }
}

// ---- hostile clients on the real transport

// A raw client: any vassal number, any bytes.
std::unique_ptr<hub::ClientConn> raw_vassal(hub::ClientConnFactory& f, uint64_t v) {
  scheduler::SchedHelloData h;
  h.logical_cores = 2;
  h.client_name = fmt::format("intruder{}", v);
  return f.connect_bg(hub::ClientKey::vassal(v), h.encode(), hub::ThreadHandler{});
}

// Polls the master until `done` holds (at most 30 s).
template <class F>
bool poll_until(MasterSession& m, F done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    m.poll_events(false, false);
  }
  return true;
}

TEST(MasterHostile, RawTransportClients) {
  uint16_t port = 0;
  const int fd = hub::test::listen_loopback(port);
  auto factory = std::make_shared<hub::DirectSocketFactory>(
      hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port)));
  auto hooks = std::make_shared<FakeHooks>();
  hooks->self = hooks;
  auto proc = std::make_shared<FakeProcess>();
  // The clients go after the master: a client that closes first waits for its queue.
  std::vector<std::unique_ptr<hub::ClientConn>> conns;
  auto m = loopback_master(fd, factory, nullptr, hooks, proc);
  m->set_hooks(hooks);
  testing::MasterLogs logs;
  // A vassal number past the plan (one node) and one whose range would wrap.
  for (uint64_t v : {uint64_t{7}, uint64_t{1} << 63}) {
    SCOPED_TRACE(v);
    auto& conn = conns.emplace_back(raw_vassal(*factory, v));
    std::optional<hub::ReadResult> r;
    ASSERT_TRUE(poll_until(*m, [&] {
      auto got = conn->read(1ms);
      if (got.kind == hub::ReadResult::Kind::Timeout) return false;
      r = std::move(got);
      return true;
    }));
    ASSERT_EQ(r->messages.size(), 1u);
    auto init = decode_vassal_init<SessionTypes>(r->messages[0].span());
    EXPECT_EQ(init.worker_range.size(), 0u);
    EXPECT_TRUE(init.already_closed);
    // Its collection and a made-up result are dropped; garbage is an event error.
    SessionCollectedTestsMsg msg;
    msg.pgraph = MasterFx::graph_bytes();
    hub::client_send_msg(*conn, BasicVassal2SchedMsg<SessionTypes>(BasicCollectedTests<SessionTypes>{{std::move(msg)}}),
                         true);
    hub::client_send_msg(*conn, BasicVassal2SchedMsg<SessionTypes>(VassalTaskFinished{0, st::result({}, SpanResult::Ok)}),
                         true);
    conn->send(hub::Bytes(std::vector<uint8_t>{9, 9, 9}), true);
    ASSERT_TRUE(poll_until(*m, [&] { return has_line(logs.events->lines, "Cannot deserialize msg from vassal"); }));
    EXPECT_FALSE(m->collect_succeeded().has_value());
    EXPECT_EQ(m->vassal_links().size(), 0u);
    logs.take();
  }
  // The own vassal's collection that does not decode ends the wait.
  auto& own = conns.emplace_back(raw_vassal(*factory, 0));
  own->send(hub::Bytes(std::vector<uint8_t>{0, 0, 0xff}), true);
  auto got = m->wait_for_vassal();
  EXPECT_EQ(got.workers, 2u);
  EXPECT_EQ(m->collect_succeeded(), false);
  EXPECT_EQ(m->scheduler().job.result, static_cast<uint8_t>(SpanResult::Error));
}

// ---- the thread check after the fork

std::unique_ptr<TestSession> fork_with_threads(bool tolerate, std::shared_ptr<FakeProcess> proc) {
  MasterSettings s = fast_settings();
  s.tolerate_extra_threads = tolerate;
  testing::TsFixture ts;
  auto hooks = std::make_shared<FakeHooks>();
  hooks->self = hooks;
  MasterParts parts;
  parts.test_scheduler = std::move(ts.ts);
  parts.session_hooks = hooks;
  parts.process = std::move(proc);
  parts.forker = std::make_shared<QuickChildForker>();
  parts.settings = s;
  std::unique_ptr<TestSession> m = MasterSession::create(std::move(parts));
  TestSession* raw = m.get();
  return raw->finish_load(std::move(m));
}

TEST(MasterForkDeathTest, ExtraThreads) {
  // The death test first: the tolerated run below starts the tracer's logger, whose lines
  // a later death test would not capture.
  auto strict = [] {
    auto proc = std::make_shared<FakeProcess>();
    proc->threads = std::vector<pid_t>{11, 12};
    (void)fork_with_threads(false, proc);
  };
  EXPECT_DEATH(strict(), "cannot continue with multiple threads");
  {
    SCOPED_TRACE("tolerated");
    auto proc = std::make_shared<FakeProcess>();
    proc->threads = std::vector<pid_t>{11, 12, 13};
    log::set_min_level(log::Level::Debug);
    testing::MasterLogs logs;
    auto m = fork_with_threads(true, proc);
    log::set_min_level(log::Level::Info);
    EXPECT_TRUE(has_line(logs.take(), "DEBUG Multiple threads found after forking workers! n=3 tids=[11, 12, 13]"));
    auto& master = dynamic_cast<MasterSession&>(*m);
    ASSERT_TRUE(master.local_vassal_pid().has_value());
    int st = 0;
    EXPECT_EQ(::waitpid(*master.local_vassal_pid(), &st, 0), *master.local_vassal_pid());
  }
}

}  // namespace master_test
}  // namespace
}  // namespace vorn::run
