// The console while a job runs: which results print a line, what the line says, and the
// status with its dump of stuck work.
#include <gtest/gtest.h>

#include "base/log.h"
#include "sched_fixture.h"
#include "scheduler/progress.h"

namespace vorn::scheduler::testing {
namespace {

using SR = SpanResult;

// Builds a finished span for the test that ProgressFixture registers. The defaults give a 0.1 s
// result with no error, and zero flags make the line end in bl=selected.
db::Span span(SR r, uint64_t elapsed_ns = 100'000'000, std::string error = "", uint64_t flags = 0) {
  db::Span s;
  s.name = "t.py::x";
  s.result = static_cast<uint8_t>(r);
  s.elapsed = elapsed_ns;
  s.error = std::move(error);
  s.flags = flags;
  return s;
}

// One task with its definition registered by hand, since nothing is staged or planned here.
// Results go straight to log_progress as if worker 3 had sent them, so a test controls the clock,
// the counters and the span separately.
struct ProgressFixture : SchedFixture {
  ProgressFixture() {
    t = task({def("t.py::x")});
    s->task_defs.insert(t->def);
    s->report.run_start_time = clock->utc_now();
    s->n_unfinished = 10;  // work left: lines are rate-limited
  }
  // Messages logged at info by one call.
  std::vector<std::string> lines(const db::Span& sp, bool dup = false) {
    // A new sink for each call, so an empty result means that this very span printed nothing.
    log::CaptureSink cap;
    s->log_progress(sp, 3, dup, *t);
    return cap.messages(log::Level::Info);
  }
  Task* t = nullptr;
};

TEST(ProgressLine, FoldingAndRateLimit) {
  ProgressFixture f;
  f.clock->advance(200ms);
  EXPECT_TRUE(f.lines(span(SR::Ok)).empty()) << "within the second of the last line";
  EXPECT_TRUE(f.lines(span(SR::Ok)).empty());
  EXPECT_TRUE(f.lines(span(SR::SkippedInCode)).empty());
  f.clock->advance(1s);
  // Results held back are added to the next line that prints: two OK spans and one skip were held,
  // and this OK makes it +3 OK and +1 skipped.
  auto l = f.lines(span(SR::Ok));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" " + painted("+3 OK", sgr::kGreen) + " " + painted("+1 skipped", sgr::kYellow) + " 0.1s"),
            std::string::npos)
      << l[0];

  // A single folded OK is not shown; a failure prints at once with its error.
  f.clock->advance(100ms);
  EXPECT_TRUE(f.lines(span(SR::Ok)).empty());
  l = f.lines(span(SR::Failed, 2'000'000'000, "boom"), true);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(painted("FAILED", sgr::kBrightWhite, sgr::kBgBrightRed) + "  2.0s worker #3  (DUP)t.py::x"),
            std::string::npos)
      << l[0];
  EXPECT_TRUE(l[0].ends_with(" bl=selected | boom")) << l[0];

  // 12 s of one test is worth a line; so is the last result of the run.
  f.clock->advance(100ms);
  EXPECT_EQ(f.lines(span(SR::Ok, 12'000'000'000)).size(), 1u);
  EXPECT_TRUE(f.lines(span(SR::Ok)).empty());
  // With nothing left to finish the limit no longer applies: the same span that was held a moment
  // ago now prints.
  f.s->n_unfinished = 0;
  EXPECT_EQ(f.lines(span(SR::Ok)).size(), 1u);
}

TEST(ProgressLine, WholeLine) {
  ProgressFixture f;
  f.s->report.selected.n_expected = 4;
  f.s->report.selected.passed.num = 1;
  f.s->report.selected.failed.num = 2;
  // Two failures with one pending retry: the expected line has no count of 2, only ones in the bar
  // and the brackets.
  f.s->report.selected.n_pending_retry = 1;
  // Gives the lag: the clock moves 2 s from the run start, and 2.0 s less the planned 0.5 s is
  // +1.500s.
  f.t->planned_end = 500ms;
  f.clock->advance(2s);
  db::Span sp = span(SR::OkFlaky, 400'000'000, "flaked", 0x200000);
  // User and kernel time are added for the percentage: (100 ms + 20 ms) / 400 ms = 30%.
  sp.cpu = 100'000'000;
  sp.kcpu = 20'000'000;
  const auto l = f.lines(sp);
  ASSERT_EQ(l.size(), 1u);
  const std::string want = fmt::format(
      "{} [1{}{}{}={}] {}  0.4s worker #3 t.py::x %cpu=30% lag=+1.500s bl=new | flaked", render_progress_bar(1, 1, 1, 20),
      painted("+1", sgr::kYellow), painted("+1", sgr::kBrightGreen), painted("+1", sgr::kBrightRed),
      painted("1", sgr::kBrightWhite), painted("OK_FLAKY", sgr::kBrightGreen));
  EXPECT_EQ(l[0], want);
}

TEST(StatusLines, StuckDump) {
  SchedFixture f(1, 1);
  std::vector<Task*> ts;
  for (int i = 0; i < 7; ++i) ts.push_back(f.task({f.def(fmt::format("t{}", i))}));
  f.s->add_worker_tasks(0, ts);
  f.s->link(0).current = QueueId::Regular;
  // One unfinished task that no worker holds.
  Task* lost = f.task({f.def("lost")});
  // Entered in the subtask table directly, bypassing staging and the worker queues, so the counter
  // below must be raised by hand: 7 queued + 1 lost = 8 unfinished.
  f.s->subtasks[lost->subtasks[0].item.task_id] = SubtaskRef{lost, 0, true};
  f.s->n_unfinished += 1;

  log::CaptureSink cap;
  f.s->log_status(false);
  EXPECT_TRUE(cap.messages(log::Level::Warning).empty()) << "the first status never dumps";
  const auto info = cap.messages(log::Level::Info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[0], "staged=0 unfinished=8; report: total=0 expected=0 passed=0 failed=0 skipped=0 unfinished=0");
  EXPECT_TRUE(info[1].starts_with("Worker #0 [NotConnected] progress=0+7/7 actual_delta=+0.0s")) << info[1];
  EXPECT_TRUE(info[1].ends_with("stolen=0,0finished reconnects=0  t0")) << info[1];

  // Nothing finished between the two calls, which is what triggers the dump. It arrives as one
  // multi-line warning that names five of the seven queued tasks and counts the other two.
  f.s->log_status(false);
  const auto warn = cap.messages(log::Level::Warning);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0],
            "No tasks finished since last status: 8 unfinished\n"
            "Worker #0: 7 unfinished\n  t0 (1)\n  t1 (1)\n  t2 (1)\n  t3 (1)\n  t4 (1)\n  ... and 2 more\n"
            "1 tasks not in any worker; first 5:\n  lost#1\n");
}

}  // namespace
}  // namespace vorn::scheduler::testing
