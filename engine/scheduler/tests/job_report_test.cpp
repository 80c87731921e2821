// The job report's JSON form and result; every report checked against the schema.
#include <gtest/gtest.h>

#include <limits>

#include "report_schema.h"
#include "scheduler/job_report.h"

namespace vorn::scheduler::testing {
namespace {

using pgraph::SpanResult;

// The JSON of a group with nothing counted. It goes into the format call below as an argument, so
// its braces are single, while those of the format string must be doubled.
constexpr const char* kEmptyGroup =
    R"({"n_expected":0,"passed":{"num":0,"nanos":0},"passed_flaky":{"num":0,"nanos":0},"xfail":{"num":0,"nanos":0},)"
    R"("xpass":{"num":0,"nanos":0},"failed":{"num":0,"nanos":0},"unfinished":{"num":0,"nanos":0},)"
    R"("skipped_in_code":{"num":0,"nanos":0},"skipped_by_config":{"num":0,"nanos":0},)"
    R"("skipped_redundant":{"num":0,"nanos":0},"skipped_after_error":{"num":0,"nanos":0},)"
    R"("n_pending_retry":0,"n_total_retries":0})";

TEST(JobReportJson, EmptyReportBytes) {
  // The same group text fills "new", "selected" and "redundant" through {0}. The comparison is
  // byte for byte, so it also pins the order of the keys, the absence of spaces and null for a
  // start time that is not set.
  const std::string want = fmt::format(
      R"({{"new":{0},"selected":{0},"redundant":{0},"n_total":0,"total_files":0,)"
      R"("coverage":{{"not_loaded_files":0,"not_loaded_lines":0,"total_files":0,"total_lines":0,"covered_lines":0,)"
      R"("total_probes":0,"covered_probes":0}},"total_workers":0,"active_workers":0,"run_start_time":null,)"
      R"("eta":{{"secs":0,"nanos":0}},"error":""}})",
      kEmptyGroup);
  const std::string got = report_json(JobReport{});
  EXPECT_EQ(got, want);
  EXPECT_EQ(schema_errors(got), "");
}

TEST(JobReportJson, TimesAndLimits) {
  struct Case {
    const char* label;
    int64_t start_nanos;
    int64_t eta_nanos;
    const char* start;
    const char* eta;
  };
  // 2026-03-07T12:00:00Z
  constexpr int64_t kT = 1772884800LL * 1000000000LL;
  // The start time gets no fraction or one of 3, 6 or 9 digits, the shortest that loses nothing:
  // 120000000 ns gives ".120", 1000 ns gives ".000001" and 1 ns takes nine digits. The eta is
  // split into whole seconds and the rest: 61000000001 ns becomes 61 s and 1 ns.
  for (const Case& c : {Case{"whole second", kT, 0, R"("2026-03-07T12:00:00Z")", R"({"secs":0,"nanos":0})"},
                        Case{"millis", kT + 120000000, 1500000000, R"("2026-03-07T12:00:00.120Z")",
                             R"({"secs":1,"nanos":500000000})"},
                        Case{"micros", kT + 1000, 999999999, R"("2026-03-07T12:00:00.000001Z")",
                             R"({"secs":0,"nanos":999999999})"},
                        Case{"nanos", kT + 1, 61000000001, R"("2026-03-07T12:00:00.000000001Z")",
                             R"({"secs":61,"nanos":1})"}}) {
    SCOPED_TRACE(c.label);
    JobReport r;
    r.run_start_time = UtcTime(std::chrono::nanoseconds(c.start_nanos));
    r.eta = std::chrono::nanoseconds(c.eta_nanos);
    // The largest 64-bit count must come out digit for digit. Going through a signed number or a
    // double on the way would change it.
    r.selected.passed = {std::numeric_limits<uint64_t>::max(), 7};
    r.coverage.covered_probes = std::numeric_limits<uint64_t>::max();
    r.error = "3 tasks did not finish \"quoted\"\n";
    const std::string got = report_json(r);
    EXPECT_NE(got.find(fmt::format(R"("run_start_time":{},"eta":{},)", c.start, c.eta)), std::string::npos) << got;
    EXPECT_NE(got.find(R"("passed":{"num":18446744073709551615,"nanos":7})"), std::string::npos);
    EXPECT_NE(got.find(R"("error":"3 tasks did not finish \"quoted\"\n"})"), std::string::npos);
    EXPECT_EQ(schema_errors(got), "");
  }
}

TEST(JobReportJson, SchemaRejects) {
  const std::string ok = report_json(JobReport{});
  // Replaces the first match only, and the text must be present, because replace() throws when
  // find() returns npos. The closing quote in "n_total" keeps the edit from hitting
  // "n_total_retries", which comes earlier in the report.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each edit breaks one rule of an otherwise valid report: nanos that make up a full second, a
  // negative and a fractional count, a two-digit fraction of a second, an offset in place of Z, an
  // unknown key, and a required key left out.
  for (const std::string& bad :
       {edit(R"("secs":0,"nanos":0)", R"("secs":0,"nanos":1000000000)"), edit(R"("n_total":0)", R"("n_total":-1)"),
        edit(R"("n_total":0)", R"("n_total":1.5)"), edit(R"("run_start_time":null)", R"("run_start_time":"2026-03-07T12:00:00.12Z")"),
        edit(R"("run_start_time":null)", R"("run_start_time":"2026-03-07T12:00:00+00:00")"),
        edit(R"("error":"")", R"("error":"","extra":1)"), edit(R"("total_workers":0,)", "")}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(schema_errors(bad), "");
  }
}

TEST(JobReportJson, InvalidTextThrows) {
  JobReport r;
  // The byte 0xFF cannot occur in UTF-8. The JSON library throws on it, and report_json lets that
  // exception through to its caller.
  r.error = "\xff";
  EXPECT_THROW(report_json(r), nlohmann::json::exception);
}

TEST(JobReportResult, Table) {
  struct Case {
    const char* label;
    uint64_t expected, passed, failed, killed;
    SpanResult want;
  };
  // A report is Ok only when nothing failed and at least as many tests finished as were expected.
  // Two passes out of 3 with no failure are still Failed, while 3 passes for 1 expected are Ok, so
  // a surplus must not be taken for a mismatch. In the last row the result is Failed although
  // num_failed() is 0, because a killed test is counted as unfinished.
  for (const Case& c : {Case{"two passed one failed", 3, 2, 1, 0, SpanResult::Failed},
                        Case{"all passed", 3, 3, 0, 0, SpanResult::Ok},
                        Case{"one never finished", 3, 2, 0, 0, SpanResult::Failed},
                        Case{"more finished than expected", 1, 3, 0, 0, SpanResult::Ok},
                        Case{"only kills", 2, 1, 0, 1, SpanResult::Failed}}) {
    SCOPED_TRACE(c.label);
    JobReport r;
    r.selected.n_expected = c.expected;
    r.selected.passed.num = c.passed;
    r.selected.failed.num = c.failed;
    r.selected.unfinished.num = c.killed;
    EXPECT_EQ(r.result(), c.want);
    EXPECT_EQ(r.num_failed(), c.failed);
  }
}

}  // namespace
}  // namespace vorn::scheduler::testing
