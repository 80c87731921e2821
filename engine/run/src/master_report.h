// The master's end-of-run texts: the baseline lines and the Test Run Report, computed from
// the job report so that the finishing phase only has to log them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_fmt.h"

namespace vorn::scheduler {
struct JobReport;
}

namespace vorn::run {

// What the report shows of one baseline of the job.
struct BaselineSummary {
  std::string branch;  // the baseline job's own branch
  UtcTime start_time{};
  uint64_t passed = 0;
  uint64_t failed = 0;
};

// "No baseline in branch `{label}`", or the baseline's branch, its age in days with one
// decimal (whole seconds truncated, over 86400) and its passed and failed counts.
std::string pretty_baseline(std::string_view label, const std::optional<BaselineSummary>& baseline, UtcTime now);

struct ReportBaselines {
  std::string master_label;  // the post-merge branch patterns joined by ","
  std::optional<BaselineSummary> master;
  std::string branch_label;  // the job's own branch
  std::optional<BaselineSummary> branch;
};

// The Test Run Report (one leading line break, lines joined by line breaks), or
// "=== VORN: No baseline, no test run report ===" when the job has neither baseline.
std::string test_run_report(const scheduler::JobReport& report, const ReportBaselines& baselines, UtcTime now);

}  // namespace vorn::run
