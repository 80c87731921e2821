// The selection report, byte for byte.
#include <gtest/gtest.h>

#include "run/select_report.h"
#include "live/load_plan.h"
#include "pgraph/job_ref.h"
#include "run/test_registry.h"
#include "scheduler/parallel.h"
#include "scheduler/planner.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;

// Checks the report text from its smallest pieces up to the whole block: durations, percentages,
// bars, one baseline's lines, the counts, then the full report. The colour strings here are joined
// into the expected bars, so a change in escape order or in where a reset falls fails the
// comparison. ReportFixture supplies a job with a fixed clock, and BlockFixture adds load and
// scheduling plans whose differences become the savings rows. The block tests build their bars
// with the renderer itself, so the bar's own drawing is pinned only by the SavingsBar test.
const std::string kGreen = "\x1b[32m\x1b[42m";
// Used for the partly filled cell: the block glyph is drawn in green, and the part it leaves open
// shows the grey of the blank cells.
const std::string kGreenOnGrey = "\x1b[32m\x1b[100m";
const std::string kGrey = "\x1b[100m";
const std::string kReset = "\x1b[0m";

// Milliseconds appear only below one minute, and smaller parts are cut off, not rounded: 1500ms +
// 999us stays 1.500s. From 60s on the fraction is dropped, so 90061.5s, which is 1 day + 1h + 1min
// + 1.5s, ends in 01s.
TEST(SelectReport, FmtDurationBoundaries) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  for (const Case& c : {Case{0s, "0.000s"}, Case{59999ms, "59.999s"}, Case{60s, "1:00s"}, Case{3599s, "59:59s"},
                        Case{3600s, "1:00:00s"}, Case{86399s, "23:59:59s"}, Case{86400s, "1d 0:00:00s"},
                        Case{90061s + 500ms, "1d 1:01:01s"}, Case{1500ms + 999us, "1.500s"}})
    EXPECT_EQ(fmt_duration(c.d), c.want) << c.d.count();
}

TEST(SelectReport, Percent) {
  EXPECT_EQ(percent(1, 1000), 1);
  // 99.9 must not round up to 100, which would claim that nothing was left to run.
  EXPECT_EQ(percent(999, 1000), 99);
  EXPECT_EQ(percent(0, 0), 0);
  EXPECT_EQ(percent(0, 10), 0);
  EXPECT_EQ(percent(10, 10), 100);
  EXPECT_EQ(percent(5, 10), 50);
  EXPECT_EQ(percent(4, 1000), 1);  // 0.4 rounds to 0, but something was saved
}

TEST(SelectReport, SavingsBar) {
  // 1/1000 of 30 cells is 0.24 of an eighth, which would draw nothing; a nonzero saving still gets
  // the thinnest glyph, and 29 blanks keep the width at 30.
  EXPECT_EQ(render_savings_bar(1, 1000, 30), kGreenOnGrey + "▏" + kReset + kGrey + std::string(29, ' ') + kReset);
  std::string full;
  // The block is several bytes in UTF-8, so the fill-character constructor of std::string used for
  // the blanks can't repeat it.
  for (int i = 0; i < 30; ++i) full += "█";
  EXPECT_EQ(render_savings_bar(1000, 1000, 30), kGreen + full + kReset);
  EXPECT_EQ(render_savings_bar(2000, 1000, 30), kGreen + full + kReset);
  EXPECT_EQ(render_savings_bar(0, 1000, 30), kGrey + std::string(30, ' ') + kReset);
  // A zero total gives a blank bar even when the saved part is nonzero, so there is no division by
  // zero.
  EXPECT_EQ(render_savings_bar(5, 0, 4), kGrey + std::string(4, ' ') + kReset);
  // 1/2 of 3 cells: 12 eighths = one full cell and a half cell, then one blank.
  EXPECT_EQ(render_savings_bar(1, 2, 3), kGreen + "█" + kReset + kGreenOnGrey + "▌" + kReset + kGrey + " " + kReset);
  // Large amounts use a wide intermediate: just below the total is 239 eighths.
  EXPECT_NE(render_savings_bar(UINT64_MAX - 1, UINT64_MAX, 30).find("▉"), std::string::npos);
}

struct ReportFixture {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::JobRef job;
  UtcTime now{};

  ReportFixture() {
    job.pretty_id = "j1214.3";
    job.branch = "main";
    job.git_hash = "0123456789abcdef0123456789abcdef01234567";
    // A fixed start, with now set two hours later, keeps the "2h ago" text independent of the real
    // clock.
    job.start_time = UtcTime(std::chrono::hours(24 * 20000));
    now = job.start_time + 2h;
  }
  // The counts need not add up to tests: 10 tests with 6 ok and 2 failed leave 2, printed as
  // "other".
  pgraph::BaselineReport report(uint32_t tests, uint32_t ok, uint32_t failed) {
    pgraph::BaselineReport r = pgraph::BaselineReport::create(*arena, job);
    r.tests = tests;
    r.passed = ok;
    r.failed = failed;
    r.changes = 4;
    return r;
  }
};

TEST(SelectReport, FmtBaseline) {
  ReportFixture f;
  EXPECT_EQ(fmt_baseline("branch", nullptr, f.now), "    branch   none");
  const auto r = f.report(10, 6, 2);
  EXPECT_EQ(fmt_baseline("target", &r, f.now),
            "    target   j1214.3 main commit=0123456789 2h ago\n             6 ok  2 fail  2 other / 10 total  4 changes");
  // 8 + 2 accounts for all 10 tests, so the "other" part is left out instead of printed as 0.
  const auto r2 = f.report(10, 8, 2);
  EXPECT_EQ(fmt_baseline("branch", &r2, f.now),
            "    branch   j1214.3 main commit=0123456789 2h ago\n             8 ok  2 fail / 10 total  4 changes");
  // More ok and failed than tests: no negative other part.
  const auto r3 = f.report(1, 8, 2);
  EXPECT_NE(fmt_baseline("branch", &r3, f.now).find("2 fail / 1 total"), std::string::npos);
  // A character straddling byte 10 keeps the whole hash; a short hash is shown whole.
  f.job.git_hash = "012345678\xc3\xa9xyz";
  // A new report is made after each change of the hash. The two-byte character takes bytes 10 and
  // 11, so a cut after ten bytes would split it.
  const auto r4 = f.report(0, 0, 0);
  EXPECT_NE(fmt_baseline("b", &r4, f.now).find("commit=012345678\xc3\xa9xyz "), std::string::npos);
  f.job.git_hash = "abc";
  const auto r5 = f.report(0, 0, 0);
  EXPECT_NE(fmt_baseline("b", &r5, f.now).find("commit=abc 2h ago"), std::string::npos);
}

TEST(SelectReport, CountsFromRegistry) {
  TestRegistry r;
  struct Case {
    uint8_t n_baselines, n_required;
    bool selected;
  };
  int i = 0;
  // Without selection, one baseline with nothing required, or two with one required, counts as
  // redundant from one run; several baselines with none required count as redundant from all.
  // Selected tests count as forced only if they have a baseline, so the first case adds to tests
  // alone.
  for (const Case& c : {Case{0, 0, true}, Case{0, 0, false}, Case{2, 2, false}, Case{1, 0, false},
                        Case{2, 1, false}, Case{2, 0, false}, Case{3, 0, false}, Case{2, 0, true}, Case{1, 0, true}}) {
    TestDef* t = r.insert(TestDef::new_raw(fmt::format("t{}", i++), "m", "p", "", 1s, {}, scheduler::QueueId::Regular, 0s));
    t->task_def.select.n_baselines = c.n_baselines;
    t->task_def.select.n_required = c.n_required;
    t->task_def.select.selected = c.selected;
  }
  const SelectCounts c = count_selection(r);
  EXPECT_EQ(c.tests, 9u);
  EXPECT_EQ(c.redundant_one, 2u);
  EXPECT_EQ(c.redundant_all, 2u);
  EXPECT_EQ(c.force_selected, 2u);
  EXPECT_EQ(format_select_counts(c),
            "2 redundant (unmodified from all runs), 2 redundant (unmodified from one run), 2 force-selected "
            "(unmodified but rerun)");
}

// The input points at this object's own plans, so a test can alter them after construction and the
// report sees it; a copied fixture would still point into the original.
struct BlockFixture : ReportFixture {
  live::LoadPlan lp;
  scheduler::RangesPlan sel, all;
  SelectReportInput in;

  BlockFixture() {
    lp.eta_all = {4, 2s};
    lp.eta_loaded = {1, 500ms};
    all.total = 10s;
    all.max_end = 5s;
    sel.total = 4s;
    sel.max_end = 2s;
    // The tests row comes from these: 3 + 2 = 5 saved of 10, which leaves 5.
    in.counts = {0, 3, 2, 10};
    in.load_plan = &lp;
    in.workers = 2;
    in.selected_plan = &sel;
    in.full_plan = &all;
    in.now = now;
  }
};

std::string bar(uint64_t a, uint64_t b) { return render_savings_bar(a, b, 30); }

TEST(SelectReport, BlockWithSelection) {
  BlockFixture f;
  // Marks selection as active, so the rows show what is left to run and carry no (*) note.
  f.lp.collect_filter = true;
  const std::string want =
      "\n========================= select report =========================\n  previous runs:\n"
      "    branch   none\n    target   none\n\n"
      "                 tests            5    Saved: " + bar(5, 10) + " 5 (50%)\n"
      "            load files            1    Saved: " + bar(3, 4) + " 3 (75%)\n"
      "             load time        0.500s   Saved: " + bar(1500, 2000) + " 1.500s (75%)\n"
      "              cpu time        4.000s   Saved: " + bar(6000, 10000) + " 6.000s (60%)\n"
      "   time with 2 workers        2.000s   Saved: " + bar(3000, 5000) + " 3.000s (60%)\n\n"
      "                   ETA        2.500s  (load 0.500s + test 2.000s)\n"
      "================================================================";
  // The cpu row compares the plans' totals, 4s of 10s, and the workers row their max_end, 2s of
  // 5s. The ETA adds the 0.5s load to that 2s end.
  EXPECT_EQ(format_select_report(f.in), want);
}

TEST(SelectReport, BlockWithoutSelectionShowsPotentialSavings) {
  BlockFixture f;
  const auto branch = f.report(10, 6, 2);
  f.in.branch = &branch;
  f.in.counts = {};
  f.lp.eta_all = {0, 0s};
  f.lp.eta_loaded = {3, 1s};  // more than all: nothing saved, not negative
  // With selection off the left column shows the full amounts, here zero, so the larger selected
  // figures set below must not appear, nor turn the savings negative.
  f.all = {};
  f.sel.total = 70s;
  f.sel.max_end = 3600s;
  const std::string want =
      "\n========================= select report =========================\n  previous runs:\n"
      "    branch   j1214.3 main commit=0123456789 2h ago\n             6 ok  2 fail  2 other / 10 total  4 changes\n"
      "    target   none\n\n"
      "                 tests            0    Saved(*): " + bar(0, 0) + " 0 (0%)\n"
      "            load files            0    Saved(*): " + bar(0, 0) + " 0 (0%)\n"
      "             load time        0.000s   Saved(*): " + bar(0, 1) + " 0.000s (0%)\n"
      "              cpu time        0.000s   Saved(*): " + bar(0, 1) + " 0.000s (0%)\n"
      "   time with 2 workers        0.000s   Saved(*): " + bar(0, 1) + " 0.000s (0%)\n\n"
      "                   ETA        0.000s  (load 0.000s + test 0.000s)\n"
      "  (*) test selection disabled, showing potential savings\n"
      "================================================================";
  EXPECT_EQ(format_select_report(f.in), want);
}

}  // namespace
}  // namespace vorn::run
