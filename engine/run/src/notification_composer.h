// The texts of the run's notifications: "started", "failing", "finished" and the e-mail
// variant of "finished", in mrkdwn markup. Never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/users.h"
#include "base/time_fmt.h"
#include "pgraph/job_ref.h"
#include "pgraph/span_flags.h"
#include "scheduler/job_report.h"

namespace vorn::run {

// What "started" reads of the master's test scheduler and session settings.
struct StartedFacts {
  struct Test {
    bool expected = false;  // expected in this run
    bool selected = false;  // selected to run
    std::chrono::nanoseconds max_expected_time{0};
  };
  std::string web_link;  // the job's page
  std::string branch;    // of the job's status row
  std::chrono::nanoseconds eta{0};
  std::vector<Test> tests;
  bool selection_on = false;
  std::optional<pgraph::JobRef> branch_baseline;
  std::optional<pgraph::JobRef> target_baseline;
  uint64_t n_nodes = 0;
  uint64_t workers_per_node = 0;
  std::string target_branch;  // the CI's; empty when none
};

// What "finished" reads of the scheduler, the session settings and the session report.
struct FinishedFacts {
  struct FailedTask {
    std::string name;
    std::string message;
  };
  std::string web_link;
  std::string web_addr;  // the environment's web address; empty when none
  bool selection_on = false;
  scheduler::JobReport job;
  std::vector<FailedTask> failed_tasks;  // in report order
  uint64_t planned_workers = 0;
  uint64_t n_nodes = 0;
  pgraph::SpanResult result = pgraph::SpanResult::Ok;
};

// A pending failure of "failing": the test's name, its first failure line and whether it is
// final (else it is being retried).
struct PendingFailure {
  std::string name;
  std::string first_line;
  bool is_final = false;
};

struct FinishedMessage {
  std::string headline;
  std::string body;
  std::string color;
};

class NotificationComposer {
 public:
  explicit NotificationComposer(pgraph::JobRef job) : job_(std::move(job)) {}

  api::NotifyRequest build_notification(std::vector<api::NotifyUser> recipients, std::string event,
                                        std::string_view headline, std::string_view body, std::string_view color) const;
  api::NotifyRequest compose_started(std::vector<api::NotifyUser> recipients, const StartedFacts& facts,
                                     UtcTime now) const;
  api::NotifyRequest compose_failing(std::vector<api::NotifyUser> recipients, std::string_view web_link,
                                     const std::vector<PendingFailure>& failures) const;
  FinishedMessage compose_finished_message(const FinishedFacts& facts, bool has_problems, UtcTime now) const;
  api::NotifyRequest compose_email_only(std::vector<api::NotifyUser> recipients, const FinishedFacts& facts,
                                        bool has_problems, UtcTime now) const;

 private:
  pgraph::JobRef job_;
};

}  // namespace vorn::run
