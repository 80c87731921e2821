/*
 * Turns the finished job's counts into the text that the finishing phase logs. The report first
 * needs at least one baseline, then prints one line for each of the two, the selected share, and
 * outcome counts drawn from the new, selected and redundant groups. The outcome lines overlap, so
 * they need not add up to the total.
 */
#include "run/master_report.h"
#include "scheduler/job_report.h"

#include <chrono>

#include <fmt/format.h>

namespace vorn::run {

std::string pretty_baseline(std::string_view label, const std::optional<BaselineSummary>& baseline, UtcTime now) {
  if (!baseline) return fmt::format("No baseline in branch `{}`", label);
  // The cast drops fractions of a second; a start 36 hours back gives 129600 seconds, shown as 1.5
  // days.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - baseline->start_time).count();
  return fmt::format("Baseline from branch `{}`: {:.1f} days ago, ok={} failed={}", baseline->branch,
                     static_cast<double>(secs) / 86400.0, baseline->passed, baseline->failed);
}

namespace {

// Expected failures and unexpected passes count as passing too, and so do flaky passes, so a
// redundant flaky test raises both WORK SAVED and DETECTED FLAKY.
uint64_t passing(const scheduler::SelectResultGroup& g) {
  return g.passed.num + g.passed_flaky.num + g.xfail.num + g.xpass.num;
}

}  // namespace

std::string test_run_report(const scheduler::JobReport& r, const ReportBaselines& b, UtcTime now) {
  if (!b.master && !b.branch) return "=== VORN: No baseline, no test run report ===";
  // New tests count as selected: with 3 new, 7 selected and 90 redundant expected, the line reads
  // 10/100.
  uint64_t selected = r.new_.n_expected + r.selected.n_expected;
  uint64_t total = selected + r.redundant.n_expected;
  std::string out = "\n=== VORN: Test Run Report ===\n";
  out += fmt::format("    {},\n", pretty_baseline(b.master_label, b.master, now));
  out += fmt::format("    {},\n", pretty_baseline(b.branch_label, b.branch, now));
  out += fmt::format("{:<10} tests selected\n", fmt::format("{}/{}", selected, total));
  auto line = [&out](uint64_t n, std::string_view what, bool last = false) {
    out += fmt::format("{:>10} {}{}", n, what, last ? "" : "\n");
  };
  line(r.new_.unfinished.num + r.selected.unfinished.num + r.redundant.unfinished.num,
       "INCOMPLETE: didn't run to completion");
  line(r.selected.failed.num, "HIT: selected and failed");
  line(passing(r.redundant), "WORK SAVED: excluded and passed");
  line(passing(r.new_), "NEW PASSED");
  line(r.new_.failed.num, "NEW FAILED");
  line(passing(r.selected), "UNNEEDED: selected but passed");
  line(r.redundant.passed_flaky.num, "DETECTED FLAKY: not selected, failed, then passed");
  line(r.redundant.failed.num, "*MISS*: excluded but failed", true);
  return out;
}

}  // namespace vorn::run
