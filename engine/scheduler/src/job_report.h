// The job's counters per selection group and result class. Every result counts once, in the
// class of the result that counts for its definition (see Scheduler::handle_finished).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/time_fmt.h"
#include "live/coverage_totals.h"
#include "pgraph/span_flags.h"

namespace vorn::scheduler {

struct TaskResultGroup {
  uint64_t num = 0;
  uint64_t nanos = 0;
  static auto msg_fields(auto& s) { return std::tie(s.num, s.nanos); }
  friend bool operator==(const TaskResultGroup&, const TaskResultGroup&) = default;
};

struct SelectResultGroup {
  uint64_t n_expected = 0;
  TaskResultGroup passed;
  TaskResultGroup passed_flaky;
  TaskResultGroup xfail;
  TaskResultGroup xpass;
  TaskResultGroup failed;
  TaskResultGroup unfinished;
  TaskResultGroup skipped_in_code;
  TaskResultGroup skipped_by_config;
  TaskResultGroup skipped_redundant;
  TaskResultGroup skipped_after_error;
  uint64_t n_pending_retry = 0;
  uint64_t n_total_retries = 0;
  static auto msg_fields(auto& s) {
    return std::tie(s.n_expected, s.passed, s.passed_flaky, s.xfail, s.xpass, s.failed, s.unfinished,
                    s.skipped_in_code, s.skipped_by_config, s.skipped_redundant, s.skipped_after_error,
                    s.n_pending_retry, s.n_total_retries);
  }

  // The class that counts a result.
  TaskResultGroup& class_of(pgraph::SpanResult r);
  // Results in the nine classes other than `unfinished`.
  uint64_t finished() const;
  // n_expected − finished, 0 when negative.
  uint64_t unfinished_count() const;
  friend bool operator==(const SelectResultGroup&, const SelectResultGroup&) = default;
};

// The run's coverage totals: the live session computes them.
using CoverageReport = live::CoverageReport;

// FAILED, ERROR, INTERNAL_ERROR and TIMEOUT: the results counted as failed.
constexpr bool counts_as_failed(pgraph::SpanResult r) {
  using R = pgraph::SpanResult;
  return r == R::Failed || r == R::Error || r == R::InternalError || r == R::Timeout;
}

// Which group of the report a definition counts in.
enum class ReportGroup : uint8_t { New, Selected, Redundant };

struct JobReport {
  SelectResultGroup new_;  // "new" (a keyword here)
  SelectResultGroup selected;
  SelectResultGroup redundant;
  uint64_t n_total = 0;
  uint64_t total_files = 0;
  CoverageReport coverage;
  uint64_t total_workers = 0;
  uint64_t active_workers = 0;
  std::optional<UtcTime> run_start_time;
  std::chrono::nanoseconds eta{0};
  std::string error;
  static auto msg_fields(auto& s) {
    return std::tie(s.new_, s.selected, s.redundant, s.n_total, s.total_files, s.coverage, s.total_workers,
                    s.active_workers, s.run_start_time, s.eta, s.error);
  }

  SelectResultGroup& group(ReportGroup g);
  // Sums over the three groups.
  uint64_t num_failed() const;
  uint64_t num_passed() const;
  uint64_t unfinished_count() const;
  // FAILED when anything failed or did not finish, else OK.
  pgraph::SpanResult result() const;
  friend bool operator==(const JobReport&, const JobReport&) = default;
};

}  // namespace vorn::scheduler

namespace vorn::scheduler {

// The report's compact JSON (the job row's `report` column): keys in declaration order,
// counters as integers, `run_start_time` null or RFC 3339 with "Z", `eta` as {"secs","nanos"}.
// Throws nlohmann::json::exception for text that is not UTF-8.
std::string report_json(const JobReport& r);

}  // namespace vorn::scheduler
