// The session report: its banner byte for byte, the master's summary of its records, and the
// binary form a vassal decodes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "report_schema.h"
#include "sched_fixture.h"
#include "scheduler/session_report.h"
#include "sweep.h"

namespace vorn::scheduler::testing {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace session_report_test {

using SR = SpanResult;

// 2026-03-07T20:00:00Z
const UtcTime kNow{std::chrono::seconds(1772913600)};

// Baseline for the banner and codec tests: 8 workers and node 1 of 2 become "all 8 workers on 2
// nodes (master=1/2)" in the banner, and n_total = 5 is the denominator in the "x/5" lines.
// Changing a value here shifts the expected text of every banner case and the leading bytes
// checked in the codec test.
SessionReport base_report(SR result) {
  SessionReport r;
  r.num_workers = 8;
  r.node = 1;
  r.num_nodes = 2;
  r.result = result;
  r.job.pretty_id = "j0307.12";
  r.job_url = "https://web.example/jobs/abc";
  r.report.n_total = 5;
  return r;
}

TEST(SessionReportBanner, Table) {
  struct Case {
    const char* label;
    std::function<void(SessionReport&)> setup;
    const char* zone;
    std::string want;
  };
  // The Tokyo zone moves 20:00 UTC by nine hours, past midnight, so the date changes as well as
  // the hour. The src=cli part of the link comes from the last argument of banner().
  const std::string head_ok =
      "\n***\n*** VORN SESSION END: 2026-03-08 05:00:00 Asia/Tokyo\n***\n"
      "*** See j0307.12 | https://web.example/jobs/abc?src=cli\n"
      "***\n*** Summary of all 8 workers on 2 nodes (master=1/2)\n";
  // Reports with result Failed or Error link to the failures page, while a killed one keeps the
  // plain job link. The first five characters, a newline, three stars and a newline, are cut off
  // with substr(5) where FAILED lines come between them and the rest.
  const std::string fail_tail =
      "\n***\n*** VORN SESSION END: 2026-03-07 20:00:00 UTC\n***\n"
      "*** See j0307.12 | https://web.example/jobs/abc/failures?spanTypes=failures&src=cli\n"
      "***\n*** Summary of all 8 workers on 2 nodes (master=1/2)\n";
  const Case cases[] = {
      {"all passed, zone applied",
       [](SessionReport& r) {
         r.report.selected.n_expected = 5;
         r.report.selected.passed.num = 5;
       },
       "Asia/Tokyo", head_ok + "*** 5/5 PASSED\n***"},
      {"one failure, CR LF first line, unknown zone",
       [](SessionReport& r) {
         r.result = SR::Failed;
         r.report.selected.failed.num = 1;
         r.report.selected.passed.num = 2;
         // Only the first line of the error reaches the banner, and its trailing carriage return
         // must go too: "boom\r\nrest" prints as "boom". The unknown zone name in this case falls
         // back to UTC instead of failing.
         r.failed_tasks = {{"t.py::a", "boom\r\nrest"}};
       },
       "Not/AZone", "\n***\n  FAILED: t.py::a | boom\n\n" + fail_tail.substr(5) + "*** 1/5 FAILED\n*** 2 PASSED\n***"},
      {"killed with nothing done",
       [](SessionReport& r) { r.result = SR::Killed; }, "",
       "\n***\n*** VORN SESSION END: 2026-03-07 20:00:00 UTC\n***\n"
       "*** See j0307.12 | https://web.example/jobs/abc?src=cli\n"
       "***\n*** Summary of all 8 workers on 2 nodes (master=1/2)\n***\n*** KILLED BY SIGNAL\n***"},
      {"load errors",
       [](SessionReport& r) {
         r.result = SR::Error;
         // No task has failed, yet the Error result still gives "0/5 FAILED"; each load error then
         // gets its own line and their count closes the banner.
         r.load_errors = {"e1", "e2"};
       },
       "UTC", fail_tail + "*** 0/5 FAILED\n***\n*** e1\n*** e2\n***\n*** 2 LOAD ERRORS\n***"},
      {"report error wins over load errors",
       [](SessionReport& r) {
         r.result = SR::Error;
         r.load_errors = {"e1"};
         // The report's own error takes the closing line in place of the load error count, but e1
         // is still listed above it.
         r.report.error = "3 tasks did not finish";
         // Unfinished tasks are the expected ones without an outcome: 3 expected less 1 skipped
         // leaves "2 NOT FINISHED".
         r.report.new_.n_expected = 3;
         r.report.new_.skipped_in_code.num = 1;
       },
       "bogus", fail_tail + "*** 0/5 FAILED\n*** 1 SKIPPED\n*** 2 NOT FINISHED\n***\n*** e1\n***\n*** 3 tasks did not finish\n***"},
      {"suffixes",
       [](SessionReport& r) {
         // The outcomes are spread over two groups to show that the banner adds groups up: 2
         // passed, 1 flaky and 2 xfail make the 5 of 5, with flaky and xfail also named as
         // suffixes.
         r.report.new_.passed.num = 2;
         r.report.new_.passed_flaky.num = 1;
         r.report.redundant.xfail.num = 2;
       },
       "Asia/Tokyo", head_ok + "*** 5/5 PASSED, 1 flaky, 2 xfail\n***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh report, so what one setup changes can't leak into the next.
    SessionReport r = base_report(SR::Ok);
    c.setup(r);
    EXPECT_EQ(r.banner(c.zone, kNow, "cli"), c.want);
  }
}

TEST(SessionReport, CoverageText) {
  CoverageReport c;
  // An empty coverage report prints nothing at all. Once files are counted, a total of zero probes
  // must print as 0.0% and not divide by zero.
  EXPECT_EQ(c.text(), "");
  c.total_files = 3;
  c.total_lines = 200;
  c.covered_lines = 150;
  c.not_loaded_files = 1;
  EXPECT_EQ(c.text(),
            "  Lines:  150 of 200 lines covered (75.0%)\n  Probes: 0 of 0 probes covered (0.0%)\n  Files not loaded: 1\n");
}

TEST(SessionReport, FromScheduler) {
  SchedFixture f(1, 1);
  // Three nodes of 4 workers give the 12 workers expected below, and the zero-based index 1 is
  // reported as node 2.
  f.s->parallel.node_count = 3;
  f.s->parallel.node_index = 1;
  f.s->parallel.workers_per_node = 4;
  TaskDef defs[4];
  // The names are out of order on purpose, as the report must list failures sorted by name.
  // Timeout and Error count as failures even with an empty error text, whereas t::c is left out
  // because its result is Ok, although it carries an error.
  defs[0] = TaskDef{.name = "t::b", .error = "x\ny", .result = SR::Failed};
  defs[1] = TaskDef{.name = "t::a", .result = SR::Timeout};
  defs[2] = TaskDef{.name = "t::c", .error = "e", .result = SR::Ok};
  defs[3] = TaskDef{.name = "t::ab", .error = "z", .result = SR::Error};
  for (auto& d : defs) f.s->task_defs.insert(&d);
  // A number that is no known result must come out as NotSet, not as an enum value made by a blind
  // cast.
  f.s->job.result = 99;
  f.s->load_errors = {"le"};
  const SessionReport r = f.s->create_session_report();
  EXPECT_EQ(r.failed_tasks, (std::vector<FailedTask>{{"t::a", ""}, {"t::ab", "z"}, {"t::b", "x\ny"}}));
  EXPECT_EQ(r.num_workers, 12u);
  EXPECT_EQ(r.node, 2u);
  EXPECT_EQ(r.num_nodes, 3u);
  EXPECT_EQ(r.result, SR::NotSet);
  EXPECT_EQ(r.load_errors, std::vector<std::string>{"le"});
  EXPECT_EQ(r.job_url, f.s->job_url);
}

SessionReport full_report() {
  SessionReport r = base_report(SR::Failed);
  // The pairs run from 1 to 20 without repeats, so two counters swapped between encoder and
  // decoder break the equality check.
  r.report.selected = {3, {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}, {17, 18}, {19, 20}, 21, 22};
  r.report.coverage = {1, 2, 3, 4, 5, 6, 7};
  r.report.run_start_time = kNow + std::chrono::milliseconds(5);
  // Three seconds plus 7 ns: a codec that rounded to microseconds or milliseconds would lose the
  // 7.
  r.report.eta = std::chrono::nanoseconds(3'000'000'007);
  r.report.error = "err";
  r.job.id = Uuid::from_u64_pair(7, 8);
  r.load_errors = {"a", "b"};
  r.failed_tasks = {{"n", "e"}};
  return r;
}

TEST(SessionReportCodec, RoundTripAndSweep) {
  const SessionReport r = full_report();
  // The fifth byte checked below is 0 though selected.n_expected is 3, so another group comes
  // first on the wire.
  const auto bytes = encode_msg(r);
  EXPECT_EQ(decode_msg_exact<SessionReport>(bytes), r);
  // The leading fields are plain varints in order, then the first group's n_expected.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), (std::vector<uint8_t>{8, 1, 2, 2, 0}));
  EXPECT_EQ(schema_errors(report_json(r.report)), "");
  sweep_decoder<SessionReport>(bytes, [](std::span<const uint8_t> b) { return decode_msg_exact<SessionReport>(b); });
}

}  // namespace session_report_test
}  // namespace
}  // namespace vorn::scheduler::testing
