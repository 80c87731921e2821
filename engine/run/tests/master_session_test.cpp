// The master's own rules: worker ranges of vassal numbers, link records, the newest
// statistics, collection failure texts, the exit table, the end-of-run report texts, and
// stopping a forked local vassal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "run/master_report.h"
#include "run/master_session.h"
#include "run/testing/stand_in_types.h"
#include "live/lang_session.h"
#include "scheduler/scheduler.h"
#include "scheduler/job_report.h"

namespace vorn::run {
namespace {

using namespace std::chrono;
using pgraph::SpanResult;

using testing::has_line;

// Feeds the master's free functions and small record types with tables of inputs, then compares
// the returned value, the changed record and the log lines. No hub or running scheduler takes
// part: plain structs, callbacks and explicit time points stand in for them, and `plan` builds the
// node layout that the hello and message tests share. Where logs matter, a LogCapture is opened
// before the call, and `take` empties it, so an expectation covers what was logged since the last
// `take`. The closing tests at the end differ: they fork real children and depend on wall-clock
// time, and a child must be reaped once, either by the tested call or by the test.
TEST(VassalWorkerRange, PlanBoundsAndWrap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t v, nodes, per_node;
    // A range is half-open: vassal 2 with 4 workers per node gets {8, 12}, workers 8 to 11. An
    // empty optional means no workers. In the wrapping row v is 2^63 and below `nodes`, so a check
    // against the plan alone would pass it; times 2 it becomes 2^64, which wraps to 0 and would
    // hand out node 0's workers.
    std::optional<WorkerRange> want;
  } cases[] = {
      {0, 3, 4, WorkerRange{0, 4}},
      {2, 3, 4, WorkerRange{8, 12}},
      {3, 3, 4, std::nullopt},                      // outside the plan
      {kMax, 3, 4, std::nullopt},                   // far outside
      {kMax / 2 + 1, kMax, 2, std::nullopt},        // v × per_node wraps onto small numbers
      {kMax - 1, kMax, 1, WorkerRange{kMax - 1, kMax}},
      {1, 2, kMax, std::nullopt},                   // end wraps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vassal_worker_range(c.v, c.nodes, c.per_node), c.want) << c.v << " of " << c.nodes;
  }
  // Arguments are vassal, worker, nodes, workers per node. Vassal 1 owns 4 to 7, so 3 and the end
  // value 8 are both refused. Vassal 5 would reach worker 20 by plain multiplication, but a plan
  // of two nodes has no such vassal.
  EXPECT_TRUE(vassal_owns_worker(1, 7, 2, 4));
  EXPECT_FALSE(vassal_owns_worker(1, 3, 2, 4));
  EXPECT_FALSE(vassal_owns_worker(1, 8, 2, 4));
  EXPECT_FALSE(vassal_owns_worker(5, 20, 2, 4));
}

// The start of the range is kept and its end is cut to the start plus the number of tests, counted
// as at least one and never beyond the old end. So {8, 12} gives {8, 10} for two tests and {8, 9}
// for none.
TEST(ForkedWorkers, NeverMoreThanTheTests) {
  struct Case {
    WorkerRange range;
    uint64_t tests;
    WorkerRange want;
  } cases[] = {
      {{0, 4}, 1, {0, 1}},    // one test, one worker
      {{0, 4}, 3, {0, 3}},
      {{0, 4}, 4, {0, 4}},
      {{0, 4}, 5000, {0, 4}},
      {{8, 12}, 2, {8, 10}},  // another node's range keeps its first worker
      {{8, 12}, 0, {8, 9}},   // the main worker stays planned (none is forked for no test)
      {{4, 4}, 3, {4, 4}},    // an empty range stays empty
  };
  for (const auto& c : cases)
    EXPECT_EQ(forked_workers(c.range, c.tests), c.want) << c.range.first << ".." << c.range.end << " " << c.tests;
}

scheduler::ParallelConfig plan(uint64_t nodes, uint64_t per_node) {
  scheduler::ParallelConfig p;
  // The hello reply compares this with the vassal's logical core count; a difference brings the
  // mismatch banner.
  p.num_cores = 8;
  // Makes vassal 0 the master's own, the one whose collection is accepted.
  p.node_index = 0;
  p.node_count = nodes;
  p.workers_per_node = per_node;
  return p;
}

// One call both builds the reply and records the link. A vassal outside the plan gets an empty
// range and is told it is closed, even while the master is not closing, and leaves no link behind.
TEST(VassalHelloReply, RangeLinkAndRefusal) {
  using testing::StandInTypes;
  const testing::StandInTypes::LoadPlan load{{"a"}};
  const testing::StandInTypes::RunConfig run{.threaded = false, .max_worker_mem_mb = 7};
  scheduler::SchedHelloData hello;
  hello.physical_cores = 4;
  // Equal to the plan's `num_cores`, so the cases below log one line each and no mismatch banner.
  hello.logical_cores = 8;
  struct Case {
    // The last row's 2^62 times 4 workers is 2^64, which wraps to 0: unchecked, that vassal would
    // receive node 0's range.
    uint64_t v;
    bool closing;
    WorkerRange range;
    // These two are independent: vassal 0 arriving while the master closes is told so, yet it is
    // still linked and still gets its range.
    bool already_closed, linked;
    std::string log;
  } cases[] = {
      {1, false, {4, 8}, false, true, "INFO Vassal #1 connected, cores=8, sending worker range: 4..8"},
      {0, true, {0, 4}, true, true, "INFO Vassal #0 connected, cores=8, sending worker range: 0..4"},
      {2, false, {0, 0}, true, false, "ERROR Vassal #2 is outside the plan of 2 nodes x 4 workers, no workers for it"},
      {uint64_t{1} << 62, false, {0, 0}, true, false,
       "ERROR Vassal #4611686018427387904 is outside the plan of 2 nodes x 4 workers, no workers for it"},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    // Fresh for each case, so `any_connected` speaks for this one vassal.
    VassalLinks links;
    auto init = vassal_hello_reply<StandInTypes>(links, c.v, hello, plan(2, 4), load, run, c.closing);
    EXPECT_EQ(init.worker_range, c.range) << c.v;
    EXPECT_EQ(init.already_closed, c.already_closed) << c.v;
    EXPECT_EQ(init.load_plan, load);
    EXPECT_EQ(init.run_config, run);
    EXPECT_EQ(links.any_connected(), c.linked) << c.v;
    EXPECT_EQ(cap.take(), std::vector<std::string>{c.log});
  }
  testing::LogCapture cap;
  VassalLinks links;
  // Now 16 logical cores against the plan's 8. The physical count stays 4, as in the quiet cases
  // above, so the logical count is what decides. The banner is the first of two lines.
  hello.logical_cores = 16;
  vassal_hello_reply<StandInTypes>(links, 1, hello, plan(2, 4), load, run, false);
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ERROR \n!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!! VASSAL #1 CPU MISMATCH - workers_per_node "
            "may be wrong\n!! master: 8 logical cores, vassal: 4 physical / 16 logical\n"
            "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
}

// Two rules by message kind: a collection must come from the vassal whose number is the plan's
// `node_index`, and a task result must name a worker inside the sender's own range. With four
// workers per node vassal 1 may report 4 to 7.
TEST(VassalMessageAllowed, OwnNodeCollectionAndOwnWorkers) {
  using testing::StandInTypes;
  auto collected = testing::Vassal2SchedMsg(BasicCollectedTests<StandInTypes>{});
  auto finished = [](uint64_t worker) { return testing::Vassal2SchedMsg(VassalTaskFinished{.worker = worker, .msg = {}}); };
  struct Case {
    uint64_t v;
    testing::Vassal2SchedMsg msg;
    bool allowed;
  } cases[] = {
      {0, collected, true},
      {1, collected, false},  // only this node's vassal collects for the master
      {1, finished(4), true},
      {1, finished(7), true},
      {1, finished(3), false},  // node 0's worker
      {1, finished(8), false},
      {9, finished(40), false},  // a vassal outside the plan
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    EXPECT_EQ(vassal_message_allowed<StandInTypes>(c.v, c.msg, plan(2, 4)), c.allowed) << c.v;
    // A refusal is logged once; an allowed message passes silently.
    EXPECT_EQ(cap.take().size(), c.allowed ? 0u : 1u);
  }
}

TEST(VassalLinks, HelloGoneAndUnknown) {
  testing::LogCapture cap;
  VassalLinks links;
  EXPECT_FALSE(links.any_connected());  // no vassal ever said hello
  // A disconnect without an earlier hello is logged but creates no record. The second argument is
  // the node count, used for the "1/2" in the text.
  links.gone(1, 2);
  EXPECT_EQ(links.size(), 0u);
  links.hello(0);
  links.hello(1);
  links.gone(0, 2);
  EXPECT_TRUE(links.any_connected());
  links.gone(1, 2);
  EXPECT_FALSE(links.any_connected());
  EXPECT_EQ(links.size(), 2u);  // records stay
  // The existing record is marked connected again. `hello` itself logs nothing, which is why the
  // list below holds the three disconnects alone.
  links.hello(1);               // a reconnect
  EXPECT_TRUE(links.find(1)->connected);
  EXPECT_EQ(cap.take(), (std::vector<std::string>{
                            "WARNING Vassal 1/2 disconnected before its hello was processed",
                            "INFO Vassal 0/2 disconnected, vassals_connected=1",
                            "INFO Vassal 1/2 disconnected, vassals_connected=0",
                        }));
}

TEST(CloseVassals, CountsAllSendsConnected) {
  testing::LogCapture cap;
  VassalLinks links;
  links.hello(0);
  links.hello(1);
  links.hello(2);
  links.gone(1, 3);
  // Discards the disconnect line, so the check below sees what `close_vassals` logged.
  cap.take();
  std::vector<uint64_t> sent;
  // The throw for vassal 0 must not stop the loop: it is caught and logged, and vassal 2 still
  // gets its close. The logged count of 3 includes the disconnected vassal 1, to which nothing is
  // sent.
  close_vassals(links, [&](uint64_t v) {
    if (v == 0) throw std::runtime_error("MsgBus");
    sent.push_back(v);
  });
  EXPECT_EQ(sent, std::vector<uint64_t>{2});  // 0 failed, 1 is gone
  EXPECT_EQ(cap.take(), (std::vector<std::string>{"INFO Closing 3 vassals",
                                                  "ERROR Error sending close to vassal #0: MsgBus"}));
}

TEST(CoverageStatsById, HighestSeqThenFirst) {
  CoverageStatsById stats;
  // `probes` has no part in the choice; it tells which report was kept.
  auto report = [](std::string id, uint64_t seq, uint64_t probes) {
    CoverageStatsReport r;
    r.stats_id = std::move(id);
    r.seq = seq;
    r.probe_calls = probes;
    return r;
  };
  record_coverage_stats(stats, report("a", 5, 1));
  // An older report arriving late is dropped: replacing needs a strictly higher `seq`.
  record_coverage_stats(stats, report("a", 4, 2));
  EXPECT_EQ(stats.at("a").probe_calls, 1u);
  record_coverage_stats(stats, report("a", 5, 3));  // same seq: the first stays
  EXPECT_EQ(stats.at("a").probe_calls, 1u);
  record_coverage_stats(stats, report("a", 6, 4));
  // An id not seen before is stored whatever its `seq`, even 0, and leaves the other id's entry
  // alone.
  record_coverage_stats(stats, report("b", 0, 5));
  EXPECT_EQ(stats.at("a").probe_calls, 4u);
  EXPECT_EQ(stats.at("b").probe_calls, 5u);
  EXPECT_EQ(stats.size(), 2u);
}

// The two outputs pick different errors: with several, the returned text gives the count and the
// first one, while the log gives the count and the last. The log escapes quotes and line breaks,
// so a message ending in a newline still makes one log line.
TEST(CollectionErrors, NoneOneThree) {
  struct Case {
    std::vector<std::string> errors;
    std::string text, log;
  } cases[] = {
      {{}, "Load failure without error message",
       "ERROR Collection errors: 0, last=\"Load failure without error message\""},
      {{"boom"}, "boom", "ERROR Collection errors: 1, last=\"boom\""},
      {{"first", "second", "say \"x\"\n"}, "3 errors; first: first",
       "ERROR Collection errors: 3, last=\"say \\\"x\\\"\\n\""},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    EXPECT_EQ(collection_error_text(c.errors), c.text);
    log_collection_errors(c.errors);
    EXPECT_EQ(cap.take(), std::vector<std::string>{c.log});
  }
}

TEST(ExitStatus, Table) {
  // Runs past 13, the last value `trace_result_for` passes through, to show that larger raw values
  // become NotSet there and exit status 1 here. The int cast in the messages prints a number
  // instead of a character.
  for (uint8_t v = 0; v <= 20; ++v) {
    auto r = static_cast<SpanResult>(v);
    EXPECT_EQ(exit_status_for(r), v == 1 ? 0 : 1) << int(v);
    EXPECT_EQ(trace_result_for(r), v >= 1 && v <= 13 ? r : SpanResult::NotSet) << int(v);
  }
  EXPECT_EQ(killed_text("SIGTERM", 15), "Killed by SIGTERM (15)");
  EXPECT_EQ(killed_text(std::nullopt, 64), "Killed by unknown (64)");
}

// Counts as terminated as soon as `sig` is set. The name is separate because a signal can arrive
// without a known one, which gives the "unknown" text.
struct FakeCrash : scheduler::TerminationCheck {
  std::optional<int> sig;
  std::optional<std::string> name;
  bool check_is_terminated() const override { return sig.has_value(); }
  std::optional<int> received_signal() const override { return sig; }
  std::optional<std::string> received_signal_name() const override { return name; }
};

// A signal comes first: it overrides even Ok and replaces both error texts. Without one, a result
// that was never set becomes Killed with no text, and a result already set stays as it is.
TEST(FinalResult, SignalUnsetOrKept) {
  struct Case {
    const char* what;
    SpanResult before;
    std::string error_before;
    std::optional<int> sig;
    std::optional<std::string> name;
    SpanResult after;
    std::string error_after, report_error;
    bool changed;
    int exit;
  } cases[] = {
      {"signal over OK", SpanResult::Ok, "", SIGTERM, "SIGTERM", SpanResult::Killed, "Killed by SIGTERM (15)",
       "Killed by SIGTERM (15)", true, 1},
      {"signal replaces an error", SpanResult::Failed, "boom", 64, std::nullopt, SpanResult::Killed,
       "Killed by unknown (64)", "Killed by unknown (64)", true, 1},
      {"never set", SpanResult::NotSet, "", std::nullopt, std::nullopt, SpanResult::Killed, "", "", true, 1},
      {"ok stays", SpanResult::Ok, "", std::nullopt, std::nullopt, SpanResult::Ok, "", "", false, 0},
      {"failed stays", SpanResult::Failed, "x", std::nullopt, std::nullopt, SpanResult::Failed, "x", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture cap;
    db::JobStatus job;
    job.result = static_cast<uint8_t>(c.before);
    job.error = c.error_before;
    std::string report_error;
    FakeCrash crash;
    crash.sig = c.sig;
    crash.name = c.name;
    EXPECT_EQ(settle_final_result(job, report_error, crash), c.changed);
    EXPECT_EQ(job.result, static_cast<uint8_t>(c.after));
    EXPECT_EQ(job.error, c.error_after);
    EXPECT_EQ(report_error, c.report_error);
    // Taken from the job after settling, so a signal over an Ok result exits with 1.
    EXPECT_EQ(exit_status_for(static_cast<SpanResult>(job.result)), c.exit);
    EXPECT_EQ(has_line(cap.take(), "ERROR Master session finished unexpectedly"), c.before == SpanResult::NotSet);
  }
}

TEST(CanConclude, UnfinishedCountOverGroups) {
  testing::LogCapture cap;
  scheduler::JobReport r;
  r.new_.n_expected = 2;
  r.new_.passed.num = 2;
  r.selected.n_expected = 1;
  r.selected.failed.num = 3;  // more outcomes than expected: no negative count
  EXPECT_TRUE(can_conclude(r));
  // Three expected less one outcome leaves the 2 in the warning. Each group's shortfall stops at
  // zero; otherwise the surplus of 2 in `selected` would cancel it and the session would look
  // complete.
  r.redundant.n_expected = 3;
  r.redundant.skipped_redundant.num = 1;
  r.redundant.unfinished.num = 2;  // `unfinished` itself is no outcome
  EXPECT_FALSE(can_conclude(r));
  EXPECT_EQ(cap.take(), std::vector<std::string>{"WARNING Cannot conclude session results, 2 unfinished tasks"});
}

TEST(LoopError, KilledOrFailedKeepsFirstText) {
  db::JobStatus job;
  record_loop_error(job, "All vassals disconnected before all tests finished", false);
  EXPECT_EQ(job.result, static_cast<uint8_t>(SpanResult::Failed));
  // The later call changes the result to Killed, but the text stays that of the first error.
  record_loop_error(job, "Signaled", true);
  EXPECT_EQ(job.result, static_cast<uint8_t>(SpanResult::Killed));
  EXPECT_EQ(job.error, "All vassals disconnected before all tests finished");
}

TEST(BaselineSaveDecision, FirstFailingCheckLogs) {
  // The minimum level is shared by the whole program: it is lowered so DEBUG lines are captured,
  // and put back at the end for the tests that follow.
  const auto old_level = log::min_level();
  log::set_min_level(log::Level::Debug);
  struct Case {
    bool sensors_disabled;
    // Empty means no collection outcome is known; it is refused just like a failed one.
    std::optional<bool> collected;
    bool all_finished;
    BaselineSave want;
    std::vector<std::string> log;
  } cases[] = {
      {true, true, true, BaselineSave::SensorsDisabled, {"INFO Sensors disabled, skipping baseline save"}},
      {false, std::nullopt, true, BaselineSave::CollectNotSucceeded,
       {"DEBUG finishCollect did not finish well, baseline not saved"}},
      {false, false, true, BaselineSave::CollectNotSucceeded,
       {"DEBUG finishCollect did not finish well, baseline not saved"}},
      {false, true, false, BaselineSave::NotAllFinished, {}},
      {false, true, true, BaselineSave::Save, {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    EXPECT_EQ(decide_baseline_save(c.sensors_disabled, c.collected, c.all_finished), c.want);
    EXPECT_EQ(cap.take(), c.log);
  }
  log::set_min_level(old_level);
}

TEST(DrainWindow, EndsWithoutAppsOrAfterQuietWindow) {
  using C = DrainWindow::Clock;
  const C::time_point t0{};
  testing::LogCapture cap;
  DrainWindow drain(t0, seconds(10));
  // Ends without a warning, as the captured log below shows.
  EXPECT_FALSE(drain.keep_going(t0, 0));  // nothing connected: at once
  EXPECT_TRUE(drain.keep_going(t0 + seconds(9), 2));
  drain.progress(t0 + seconds(9));  // coverage restarts the window
  EXPECT_TRUE(drain.keep_going(t0 + seconds(18), 2));
  // Progress at 9 s moved the end to 19 s. Exactly ten quiet seconds are enough to stop, while 18
  // s was still inside the window.
  EXPECT_FALSE(drain.keep_going(t0 + seconds(19), 2));
  EXPECT_EQ(cap.take(), std::vector<std::string>{
                            "WARNING Master drain: 10s without app coverage; 2 app syncer(s) still connected"});
}

TEST(WatchdogLease, ClearedOnReturnAndThrow) {
  std::vector<std::optional<nanoseconds>> kicks;
  auto kick = [&](std::optional<nanoseconds> t) { kicks.push_back(t); };
  {
    WatchdogLease lease(kick);
    lease.arm(seconds(360));
    // Arming again with the same time still reaches the callback, so each call renews the
    // watchdog.
    lease.arm(seconds(360));
  }
  EXPECT_EQ(kicks, (std::vector<std::optional<nanoseconds>>{seconds(360), seconds(360), std::nullopt}));
  kicks.clear();
  try {
    WatchdogLease lease(kick);
    lease.arm(seconds(360));
    // Unwinding destroys the lease before the handler runs, so the clearing call is already
    // recorded afterwards.
    throw std::runtime_error("poll failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(kicks.back(), std::nullopt);
}

UtcTime at(int64_t secs) { return UtcTime(seconds(secs)); }

TEST(PrettyBaseline, AgeAndMissing) {
  BaselineSummary b{.branch = "main", .start_time = at(1000), .passed = 12, .failed = 3};
  // 36 hours are 129600 s, divided by 86400 gives 1.5 days. The branch shown is the baseline's
  // own; the label passed in appears just when there is no baseline.
  EXPECT_EQ(pretty_baseline("master,release/*", b, at(1000 + 36 * 3600)),
            "Baseline from branch `main`: 1.5 days ago, ok=12 failed=3");
  // Fractions of a second are cut before dividing.
  EXPECT_EQ(pretty_baseline("x", b, at(1000) + milliseconds(999)), "Baseline from branch `main`: 0.0 days ago, ok=12 failed=3");
  EXPECT_EQ(pretty_baseline("feature/a", std::nullopt, at(0)), "No baseline in branch `feature/a`");
}

TEST(TestRunReport, ByteForByte) {
  scheduler::JobReport r;
  r.new_.n_expected = 1;
  r.selected.n_expected = 1;
  r.redundant.n_expected = 1;
  r.new_.passed.num = 2;
  r.new_.xfail.num = 1;
  r.new_.failed.num = 4;
  r.selected.failed.num = 5;
  r.selected.passed_flaky.num = 6;
  // Printed in full, pushing its line out of the ten-character column. With the 7 flaky passes it
  // makes the 12345678908 saved; those 7 also appear on the DETECTED FLAKY line.
  r.redundant.passed.num = 12345678901ull;  // wider than the field
  r.redundant.passed_flaky.num = 7;
  r.redundant.failed.num = 8;
  r.selected.unfinished.num = 1;
  r.redundant.unfinished.num = 2;
  ReportBaselines b{.master_label = "main,release",
                    .master = BaselineSummary{.branch = "main", .start_time = at(0), .passed = 10, .failed = 1},
                    .branch_label = "feat",
                    .branch = std::nullopt};
  // Sums to trace: 3 incomplete is 1 + 2 unfinished, and 3 new passed is 2 passed + 1 xfail.
  EXPECT_EQ(test_run_report(r, b, at(36 * 3600)),
            "\n=== VORN: Test Run Report ===\n"
            "    Baseline from branch `main`: 1.5 days ago, ok=10 failed=1,\n"
            "    No baseline in branch `feat`,\n"
            "2/3        tests selected\n"
            "         3 INCOMPLETE: didn't run to completion\n"
            "         5 HIT: selected and failed\n"
            "12345678908 WORK SAVED: excluded and passed\n"
            "         3 NEW PASSED\n"
            "         4 NEW FAILED\n"
            "         6 UNNEEDED: selected but passed\n"
            "         7 DETECTED FLAKY: not selected, failed, then passed\n"
            "         8 *MISS*: excluded but failed");
  EXPECT_EQ(test_run_report(r, ReportBaselines{.master_label = "m", .branch_label = "b"}, at(0)),
            "=== VORN: No baseline, no test run report ===");
}

// A forked stand-in for the local vassal: `ignore_term` makes it survive SIGTERM; it exits
// with 0 after `exit_after` (never when zero). Returns once its signal setup is done.
pid_t spawn_vassal(bool ignore_term, milliseconds exit_after) {
  // The child writes a byte once its signal setup is done, and the parent's read blocks until
  // then. Without this, SIGTERM could arrive before it is ignored and end a child meant to survive
  // it.
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    (void)!::write(fds[1], "x", 1);
    if (exit_after.count() > 0) {
      ::usleep(static_cast<useconds_t>(exit_after.count() * 1000));
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  char c;
  (void)!::read(fds[0], &c, 1);
  ::close(fds[0]);
  ::close(fds[1]);
  return pid;
}

int reap(pid_t pid) {
  // Raw wait status, to be decoded with the WIF macros. It stays 0 if the wait fails for a reason
  // other than an interruption.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(CloseOwnVassal, SignalsByState) {
  const OwnVassalTiming timing{.graceful = milliseconds(400), .kill_wait = milliseconds(300), .poll = milliseconds(10)};
  struct Case {
    const char* name;
    bool connected, ignore_term;
    milliseconds exit_after;
    // Compared as prefixes, because the SIGTERM line ends in a pid that differs per run.
    std::vector<std::string> want;  // the lines logged, in order
    int end_signal;                 // 0: exited by itself
  } cases[] = {
      {"connected, exits within the grace", true, false, milliseconds(50), {"DEBUG Local vassal exited"}, 0},
      {"disconnected: SIGTERM at once", false, false, milliseconds(0),
       {"DEBUG Sending SIGTERM to vassal, pid=", "DEBUG Local vassal exited"}, SIGTERM},
      {"disconnected, survives SIGTERM: SIGKILL", false, true, milliseconds(0),
       {"DEBUG Sending SIGTERM to vassal, pid=", "WARNING Local vassal still alive after SIGTERM, sending SIGKILL"},
       SIGKILL},
      {"connected, hangs: SIGTERM after the grace", true, false, milliseconds(0),
       {"WARNING Local vassal did not exit gracefully, sending SIGTERM", "DEBUG Local vassal exited"}, SIGTERM},
  };
  const auto old_level = log::min_level();
  log::set_min_level(log::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture cap;
    pid_t pid = spawn_vassal(c.ignore_term, c.exit_after);
    close_own_vassal(pid, c.connected, timing);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), c.want.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.want[i], 0), 0u) << lines[i];
    if (c.end_signal == SIGKILL) {
      // After SIGKILL the call returns without waiting, so the test must collect the child or
      // leave a zombie.
      int status = reap(pid);  // not waited for by close_own_vassal
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    }
  }
  log::set_min_level(old_level);
}

TEST(CloseOwnVassal, ServesWhileTheVassalWaitsForTheMastersEnd) {
  // The vassal half-closes and waits for the master's end of the connection before it exits;
  // a master that only sleeps between looks never gives it, and the vassal hangs until SIGTERM.
  const OwnVassalTiming timing{.graceful = milliseconds(1000), .kill_wait = milliseconds(300), .poll = milliseconds(10)};
  for (const bool serve : {true, false}) {
    SCOPED_TRACE(serve ? "served" : "sleeping");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The child first drops its copy of the master's end; holding it would keep that end open, and
    // its read would never see the close it waits for.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      ::shutdown(sv[1], SHUT_WR);
      char c;
      while (::read(sv[1], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    int master_end = sv[0];
    size_t served = 0;
    // Replaces the sleep between looks. The non-blocking receive returns 0 once the child has shut
    // down its writing side, and closing in answer lets the child exit.
    auto serve_fn = [&](milliseconds) {
      ++served;
      char c;
      // The peer's EOF answered with this end's close, as the hub does for a gone client.
      if (master_end >= 0 && ::recv(master_end, &c, 1, MSG_DONTWAIT) == 0) {
        ::close(master_end);
        // Keeps later calls, and the cleanup after the wait, from closing the descriptor twice.
        master_end = -1;
      }
      ::usleep(1000);
    };
    testing::LogCapture cap;
    const auto t0 = std::chrono::steady_clock::now();
    if (serve)
      close_own_vassal(pid, true, timing, serve_fn);
    else
      close_own_vassal(pid, true, timing);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (master_end >= 0) ::close(master_end);
    if (serve) {
      EXPECT_GT(served, 0u);
      // Half the 1000 ms grace: the child left because it was served, not because the time ran
      // out.
      EXPECT_LT(took, milliseconds(500));
      EXPECT_FALSE(has_line(cap.take(), "WARNING Local vassal did not exit gracefully"));
    } else {
      EXPECT_GE(took, timing.graceful);
      EXPECT_TRUE(has_line(cap.take(), "WARNING Local vassal did not exit gracefully"));
    }
  }
}

TEST(CloseOwnVassal, LooksOftenWhileTheVassalEnds) {
  // A vassal that takes 60 ms to end is looked for every few milliseconds, whatever the poll
  // period: doubling waits saw such an end up to twice as late.
  const OwnVassalTiming timing{.graceful = milliseconds(5000), .kill_wait = milliseconds(300), .poll = milliseconds(50)};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(60'000);
    ::_exit(0);
  }
  std::vector<milliseconds> waits;
  close_own_vassal(pid, true, timing, [&](milliseconds w) {
    waits.push_back(w);
    // The callback does the waiting itself, so the recorded values are the real pauses between
    // looks.
    std::this_thread::sleep_for(w);
  });
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), milliseconds(1));
  // The pauses stay at 4 ms or less although `poll` is 50 ms.
  EXPECT_LE(*std::max_element(waits.begin(), waits.end()), milliseconds(4));
}

TEST(CloseOwnVassal, FailedWaitEnds) {
  testing::LogCapture cap;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  reap(pid);  // no longer our child: the wait fails
  // The failed wait is logged and ends the call.
  close_own_vassal(pid, true, OwnVassalTiming{});
  EXPECT_TRUE(has_line(cap.take(), "WARNING waitpid for local vassal failed"));
}

}  // namespace
}  // namespace vorn::run
