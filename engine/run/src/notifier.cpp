/*
 * Decides who hears about a job and posts the messages that NotificationComposer writes. create
 * resolves the recipients once, and the send methods filter that list by the switch for their
 * event. Finished test tasks reach pending_ through notify_task_finished, which adds or clears a
 * failure by test name; send_failing, polled by the event loop, turns the list into at most one
 * message after a waiting time. send_finished closes that path by setting failing_done_. The state
 * has no lock, so calls on one Notifier must not overlap.
 */
#include "run/notifier.h"

#include <algorithm>
#include <fmt/format.h>

#include "api/notify_request.h"
#include "base/error.h"
#include "base/log.h"
#include "db/select_cols.h"
#include "kv/http_kv_client.h"
#include "run/formatters.h"
#include "api/db/ch_client.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "env/services_outage.h"
#include "db/telemetry.h"
#include "scheduler/session_report.h"

namespace vorn::run {

namespace {

constexpr std::string_view kNotifierLog = "vorn_run::notifier";
constexpr std::string_view kNotifyPath = "/api/collector/notifyUser";
// Used for accounts without notification settings of their own and for bare addresses.
const api::NotifyConfig kDefaultSwitches{};

std::string join_recipients(const Recipients& rs) {
  std::string out;
  for (const auto& [u, c] : rs) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}[{}]", api::to_string(u), api::to_string(c));
  }
  return out;
}

// Serves the log line only: recipients are looked up by e-mail alone, so the CI user id and login
// listed here do not affect who is notified.
std::string ci_identities(const env::CiMeta& ci, const std::string& email) {
  std::vector<std::string> ids;
  if (!ci.ci_system.empty()) {
    if (!ci.user_id.empty()) ids.push_back(fmt::format("{}:fixed_user_id:{}", ci.ci_system, ci.user_id));
    if (!ci.user_login.empty()) ids.push_back(fmt::format("{}:user_name:{}", ci.ci_system, ci.user_login));
  }
  ids.push_back(fmt::format("email:{}", email));
  std::string out;
  for (const auto& s : ids) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// An account may have several rows; LIMIT 1 BY with the descending time keeps the newest matching
// row of each. The address is bound as a one-element list because the query uses IN.
Recipients lookup_recipients(const api::ChClient& client, const std::string& email) {
  auto sql = fmt::format("SELECT {} FROM users WHERE lower(email) IN ? ORDER BY time DESC LIMIT 1 BY authority, id",
                         db::build_select_cols<api::User>());
  auto users = api::run_query(
      [&] { return client.query(sql).bind(std::vector<std::string>{email}).fetch_all<api::User>(); });
  Recipients out;
  bool address_has_account = false;
  for (const auto& u : users) {
    // Set before the settings are read, on purpose for the fallback below: an account whose
    // settings cannot be read is skipped, and must not come back as a bare address with the
    // default switches, which its owner may have turned off.
    if (unicode_lower(u.email) == email) address_has_account = true;
    api::UserConfig cfg;
    try {
      cfg = api::get_effective_user_config(client, u.authority, u.id);
    } catch (const vorn::Error& e) {
      log::warn(kNotifierLog, "Cannot read notification config of {}:{}, not notifying them: {:#}", u.authority, u.id, e);
      continue;
    }
    out.emplace_back(api::NotifyUserUser{u.authority, u.id}, cfg.read_notify().value_or(kDefaultSwitches));
  }
  if (!address_has_account) out.emplace_back(api::NotifyUserEmailOnly{email}, kDefaultSwitches);
  return out;
}

Notifier Notifier::create(const api::ChClientSync& db, const env::EnvConfig& env,
                          std::shared_ptr<const env::TlsConfig> tls, const env::CiMeta& ci, const pgraph::JobRef& job,
                          NotifierSettings settings) {
  Recipients recipients;
  // lookup_recipients compares against lower-cased addresses, so the conversion has to happen
  // before the call.
  std::string email = unicode_lower(job.user_id);
  if (email.empty()) {
    log::info(kNotifierLog, "No CI user email for {}, notifications disabled", job.pretty_id);
  } else {
    // Any exception, the time limit included, ends in an empty list. The Notifier is still built,
    // and its send methods then find nobody to write to.
    try {
      // Bounded: the master's start waits on this.
      recipients = db.block_on_timeout([&] { return lookup_recipients(db.inner(), email); }, settings.lookup_limit);
      log::info(kNotifierLog, "Notification recipients for {} from CI identities [{}]: {}", job.pretty_id,
                ci_identities(ci, email), join_recipients(recipients));
    } catch (...) {
      log::warn(kNotifierLog, "Cannot resolve notification recipients: {}", error_chain(std::current_exception()));
      recipients.clear();
    }
  }
  return Notifier(std::move(recipients), env.web_addr, std::move(tls), job, std::move(settings));
}

Notifier::Notifier(Recipients recipients, std::string web_addr, std::shared_ptr<const env::TlsConfig> tls,
                   pgraph::JobRef job, NotifierSettings settings)
    : api_(web_addr, std::move(tls)),
      recipients_(std::move(recipients)),
      composer_(std::move(job)),
      settings_(std::move(settings)) {}

// Takes the switch as a pointer to member, so one loop serves the three events. It returns copies,
// which callers may move from while recipients_ stays whole for the next event.
std::vector<api::NotifyUser> Notifier::enabled_recipients(bool api::NotifyConfig::*flag) const {
  std::vector<api::NotifyUser> out;
  for (const auto& [u, c] : recipients_) {
    if (c.*flag) out.push_back(u);
  }
  return out;
}

void Notifier::send_started(const StartedFacts& facts) {
  auto rs = enabled_recipients(&api::NotifyConfig::notify_job_started);
  if (rs.empty()) return;
  send(composer_.compose_started(std::move(rs), facts, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                           std::chrono::system_clock::now())));
}

void Notifier::handle_test_failure(const std::string& name, std::string_view message, bool is_final) {
  if (failing_done_) return;
  // With nobody subscribed nothing is stored and the timer never starts, so send_failing returns
  // at its first check.
  if (std::none_of(recipients_.begin(), recipients_.end(), [](const auto& r) { return r.second.notify_tests_failing; }))
    return;
  std::string line(first_line(message));
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingFailure& p) { return p.name == name; });
  // One entry per test name. A later failure of the same test replaces the line and the final flag
  // but keeps the entry's place in the list.
  if (it != pending_.end()) {
    it->first_line = std::move(line);
    it->is_final = is_final;
  } else {
    pending_.push_back({name, std::move(line), is_final});
  }
  // Only the first failure starts the timer; later ones do not push it back, or a steady stream of
  // failures would delay the message forever.
  if (!first_failure_at_) first_failure_at_ = settings_.now();
}

// Leaves the timer running even if the list becomes empty; send_failing resets it when the wait is
// over.
void Notifier::clear_failed(const std::string& name) {
  std::erase_if(pending_, [&](const PendingFailure& p) { return p.name == name; });
}

void Notifier::send_failing(std::string_view web_link) {
  if (failing_done_ || !first_failure_at_) return;
  if (settings_.now() - *first_failure_at_ < settings_.failing_wait) return;
  // Each failure was cleared during the wait, so the next one starts a new wait. With the default
  // 30 s, a failure at 0 s cleared at 10 s and another at 20 s still give a message from 30 s on;
  // had the list been empty then, the timer would restart.
  if (pending_.empty()) {
    first_failure_at_.reset();
    return;
  }
  // Set before sending, so a failed post is not repeated on the next pass of the event loop.
  failing_done_ = true;
  auto rs = enabled_recipients(&api::NotifyConfig::notify_tests_failing);
  if (rs.empty()) return;
  send(composer_.compose_failing(std::move(rs), web_link, pending_));
}

void Notifier::send_finished(const FinishedFacts& facts) {
  const auto& j = facts.job;
  // Failed tests count as a problem even if the result is Ok, and a result other than Ok does even
  // if no test failed.
  bool has_problems = j.new_.failed.num + j.selected.failed.num + j.redundant.failed.num != 0 ||
                      facts.result != pgraph::SpanResult::Ok;
  // From here on a late failure is no longer recorded and no "failing" message can follow the
  // "finished" one.
  failing_done_ = true;
  std::vector<api::NotifyUser> accounts, addresses;
  // Splits by recipient kind, because bare addresses get the extra footer. The loop moves out of a
  // temporary copy, which lives until the loop ends.
  for (auto& u : enabled_recipients(&api::NotifyConfig::notify_job_finished))
    (std::holds_alternative<api::NotifyUserUser>(u) ? accounts : addresses).push_back(std::move(u));
  // Taken once, so both variants show the same elapsed time.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (!accounts.empty()) {
    auto m = composer_.compose_finished_message(facts, has_problems, now);
    send(composer_.build_notification(std::move(accounts), "finished", m.headline, m.body, m.color));
  }
  if (!addresses.empty()) send(composer_.compose_email_only(std::move(addresses), facts, has_problems, now));
}

// Makes a single attempt. Building the JSON is inside the try as well, so an exception from it is
// logged like a network failure and does not reach the run.
void Notifier::send(api::NotifyRequest request) {
  std::string who;
  for (const auto& u : request.recipients) who += (who.empty() ? "" : ", ") + api::to_string(u);
  log::info(kNotifierLog, "Sending {} notification for {} to {}", request.event, request.job_id, who);
  try {
    auto post = api_.post(kNotifyPath);
    post.timeout(settings_.send_timeout).body(request.to_json(), "application/json");
    auto reply = post.send();
    if (reply.status < 200 || reply.status > 299)
      log::warn(kNotifierLog, "Sending {} notification failed: notifyUser returned {}", request.event,
                kv::status_text(reply.status));
  } catch (...) {
    // The services out of reach: the master says so once, at the run's end.
    log::log(env::services_quiet() ? log::Level::Debug : log::Level::Warning, kNotifierLog,
             "Sending {} notification failed: {}", request.event, error_chain(std::current_exception()));
  }
}

void notify_task_finished(Notifier& notifier, const db::Span& row, bool rescheduled) {
  using pgraph::SpanResult;
  switch (static_cast<SpanResult>(row.result)) {
    case SpanResult::Failed:
    case SpanResult::Error:
    case SpanResult::InternalError:
    case SpanResult::Timeout:
      // A rescheduled failure is stored as not final and listed as potentially flaky. The row of
      // the retry must carry the same name, since that is how it replaces or clears this entry.
      notifier.handle_test_failure(row.name, row.error, !rescheduled);
      return;
    default:
      notifier.clear_failed(row.name);
  }
}

FinishedFacts finished_facts(const scheduler::SessionReport& report, std::string web_addr, bool selection_on) {
  FinishedFacts f;
  f.web_link = report.job_url;
  f.web_addr = std::move(web_addr);
  f.selection_on = selection_on;
  f.job = report.report;
  f.failed_tasks.reserve(report.failed_tasks.size());
  // Copies the whole list, not just the lines to be shown, because the composer derives the number
  // of hidden failures from its size.
  for (const scheduler::FailedTask& t : report.failed_tasks) f.failed_tasks.push_back({t.name, t.error});
  f.planned_workers = report.num_workers;
  f.n_nodes = report.num_nodes;
  f.result = report.result;
  return f;
}

}  // namespace vorn::run
