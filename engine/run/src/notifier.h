// Tells the people behind a job when it starts, while tests fail and when it ends, through
// the web service's notification endpoint. Nothing here can fail the run: every problem is
// logged and the notification dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/users.h"
#include "env/api_client.h"
#include "env/tls_config.h"
#include "pgraph/job_ref.h"
#include "run/notification_composer.h"

namespace vorn::api {
class ChClient;
class ChClientSync;
}  // namespace vorn::api
namespace vorn::db {
struct Span;
}
namespace vorn::env {
struct CiMeta;
struct EnvConfig;
}  // namespace vorn::env
namespace vorn::scheduler {
struct SessionReport;
}

namespace vorn::run {

struct NotifierSettings {
  std::chrono::nanoseconds lookup_limit = std::chrono::seconds(10);  // the recipients query
  std::chrono::milliseconds send_timeout = std::chrono::seconds(10);
  std::chrono::seconds failing_wait = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

using Recipients = std::vector<std::pair<api::NotifyUser, api::NotifyConfig>>;

// The accounts whose e-mail matches `email` (already lower-cased) with their switches, or
// the bare address with the default switches when no account has it. Throws api::Error.
Recipients lookup_recipients(const api::ChClient& client, const std::string& email);

class Notifier {
 public:
  // Resolves the recipients once (bounded by `settings.lookup_limit`); never fails.
  static Notifier create(const api::ChClientSync& db, const env::EnvConfig& env,
                         std::shared_ptr<const env::TlsConfig> tls, const env::CiMeta& ci, const pgraph::JobRef& job,
                         NotifierSettings settings = {});
  Notifier(Recipients recipients, std::string web_addr, std::shared_ptr<const env::TlsConfig> tls,
           pgraph::JobRef job, NotifierSettings settings = {});

  void send_started(const StartedFacts& facts);
  void handle_test_failure(const std::string& name, std::string_view message, bool is_final);
  void clear_failed(const std::string& name);
  // Cheap while nothing is due: the event loop calls it on every pass.
  void send_failing(std::string_view web_link);
  void send_finished(const FinishedFacts& facts);

  std::vector<api::NotifyUser> enabled_recipients(bool api::NotifyConfig::*flag) const;
  const Recipients& recipients() const { return recipients_; }
  const std::vector<PendingFailure>& pending_failures() const { return pending_; }
  bool failing_done() const { return failing_done_; }
  void send(api::NotifyRequest request);

 private:
  env::ApiClient api_;
  Recipients recipients_;
  NotificationComposer composer_;
  NotifierSettings settings_;
  std::vector<PendingFailure> pending_;  // insertion order
  std::optional<std::chrono::steady_clock::time_point> first_failure_at_;
  bool failing_done_ = false;
};

// ---- what the master session calls ----

// One finished test task: FAILED, ERROR, INTERNAL_ERROR and TIMEOUT rows are failures (final
// unless the scheduler runs the test again); any other result clears the test's failure.
void notify_task_finished(Notifier& notifier, const db::Span& row, bool rescheduled);

// The "finished" facts of a session report.
FinishedFacts finished_facts(const scheduler::SessionReport& report, std::string web_addr, bool selection_on);

}  // namespace vorn::run
