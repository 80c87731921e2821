// The end-of-job summary: built once by the master, printed as the session-end banner on the
// master and, decoded from the close request, on every vassal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time_fmt.h"
#include "pgraph/job_ref.h"
#include "pgraph/span_flags.h"
#include "scheduler/job_report.h"

namespace vorn::scheduler {

struct FailedTask {
  std::string name;
  std::string error;  // of the last result; empty when it had none
  static auto msg_fields(auto& s) { return std::tie(s.name, s.error); }
  friend bool operator==(const FailedTask&, const FailedTask&) = default;
};

struct SessionReport {
  uint64_t num_workers = 0;  // of the whole job
  uint32_t node = 0;         // the master's, from 1
  uint32_t num_nodes = 0;
  pgraph::SpanResult result = pgraph::SpanResult::NotSet;
  JobReport report;
  pgraph::JobRef job;
  std::vector<std::string> load_errors;
  std::vector<FailedTask> failed_tasks;  // by name, byte order
  std::string job_url;
  static auto msg_fields(auto& s) {
    return std::tie(s.num_workers, s.node, s.num_nodes, s.result, s.report, s.job, s.load_errors, s.failed_tasks,
                    s.job_url);
  }
  friend bool operator==(const SessionReport&, const SessionReport&) = default;

  // Failed tests, or a result other than OK and KILLED.
  bool is_failure() const;
  // The banner text (no colour) at `now` in the zone named `zone` (UTC, written "UTC", when
  // the name is unknown), with `source` as the link's source label.
  std::string banner(std::string_view zone, UtcTime now, std::string_view source) const;
  // Logs the coverage totals, then the banner at the current instant as one info event,
  // bright red for a failure or a kill, else green.
  void log(std::string_view zone) const;
};

// The link's source label: the detected CI system's ("ci-github", …), else "cli".
std::string_view source_label();

}  // namespace vorn::scheduler
