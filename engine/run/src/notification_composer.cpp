/*
 * Turns plain facts about a job into the messages sent for it, each a headline plus one coloured
 * attachment. compose_started, compose_failing and compose_email_only end in build_notification,
 * which wraps the texts in JSON and makes them valid UTF-8. compose_finished_message stops a step
 * earlier and returns the bare texts, so its caller can wrap them directly or go through
 * compose_email_only, which adds a footer first. The methods are const and keep nothing between
 * calls; job_ supplies the id and the start time.
 */
#include "run/notification_composer.h"

#include <array>
#include <fmt/format.h>

#include "api/notify_request.h"
#include "base/utf8.h"
#include "run/formatters.h"

namespace vorn::run {

namespace {

constexpr std::string_view kBlue = "#439FE0";
constexpr std::string_view kRed = "#CC0000";
constexpr std::string_view kGreen = "#2EB886";
// Failures listed per message. The rest are only counted, so a job with hundreds of failures still
// gives a short text.
constexpr size_t kMaxListed = 3;

// Adds the query with its own '?', so web_link must not carry one already. failures_link has the
// same precondition and also appends to the path.
std::string job_link(std::string_view web_link) { return fmt::format("{}?src=slack", web_link); }
std::string failures_link(std::string_view web_link) {
  return fmt::format("{}/failures?spanTypes=failures&src=slack", web_link);
}

// Project and CI texts need not be UTF-8; the JSON writer refuses anything else.
std::string escaped(std::string_view text) { return escape_text(utf8_lossy(text)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Returns pointers into g, not copies, so they hold only while g lives. compose_finished_message
// also uses them to recognise one class by its address. A class left out here would be missing
// from the time totals.
std::array<const scheduler::TaskResultGroup*, 10> classes(const scheduler::SelectResultGroup& g) {
  return {&g.passed,         &g.passed_flaky,    &g.xfail,           &g.xpass,             &g.failed,
          &g.unfinished,     &g.skipped_in_code, &g.skipped_by_config, &g.skipped_redundant, &g.skipped_after_error};
}

// Drops the fraction: 1999 ms gives 1. A negative span gives 0, since the cast to unsigned would
// turn it into a huge number.
uint64_t whole_seconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Only the name is made valid UTF-8 here. The line gets that treatment later, when
// build_notification converts the whole body.
void append_failure(std::string& body, std::string_view name, std::string_view line, bool is_final) {
  if (is_final)
    body += fmt::format("FAILED: `{}` | {}\n", escaped(name), escape_text(cut_line(line)));
  else
    body += fmt::format("POTENTIALLY FLAKY: `{}` | {} (retrying)\n", escaped(name), escape_text(cut_line(line)));
}

}  // namespace

// Common last step of the messages. The color goes into the JSON unconverted, so it must already
// be valid UTF-8, as the constants above are.
api::NotifyRequest NotificationComposer::build_notification(std::vector<api::NotifyUser> recipients,
                                                            std::string event, std::string_view headline,
                                                            std::string_view body, std::string_view color) const {
  std::string safe_body = utf8_lossy(body);
  nlohmann::ordered_json attachment;
  attachment["color"] = color;
  // Asks Slack to format the attachment's text field as mrkdwn; the bold and code marks in the
  // bodies depend on it.
  attachment["mrkdwn_in"] = nlohmann::ordered_json::array({"text"});
  attachment["text"] = std::string(trim_end_unicode(safe_body));
  nlohmann::ordered_json message;
  message["attachments"] = nlohmann::ordered_json::array({std::move(attachment)});
  message["text"] = utf8_lossy(headline);
  return api::NotifyRequest{std::move(recipients), utf8_lossy(job_.pretty_id), std::move(event), std::move(message)};
}

api::NotifyRequest NotificationComposer::compose_started(std::vector<api::NotifyUser> recipients,
                                                         const StartedFacts& f, UtcTime now) const {
  std::chrono::nanoseconds total_time{0}, run_time{0};
  uint64_t expected = 0, unselected = 0;
  for (const auto& t : f.tests) {
    // Tests not expected in this run count nowhere, neither in the totals nor in the savings.
    if (!t.expected) continue;
    total_time += t.max_expected_time;
    ++expected;
    if (!t.selected) ++unselected;
    else run_time += t.max_expected_time;
  }
  // With selection off the unselected tests run too. Of 10 expected tests with 4 unselected, the
  // headline counts 6 with selection on and 10 with it off; the savings line gets 4 of 10 either
  // way, as a real or a potential saving.
  uint64_t skipped_now = f.selection_on ? unselected : 0;
  uint64_t to_run = expected - skipped_now;

  std::string headline = fmt::format("\U0001F680 <{}|{}> started", job_link(f.web_link), job_.pretty_id);
  if (to_run != 0) {
    headline += fmt::format(": {}", fmt_count(to_run, "test"));
    if (f.eta.count() != 0) headline += fmt::format(", ETA {}", fmt_duration(whole_seconds(f.eta)));
  }
  headline += fmt::format(" \u00B7 {}", escaped(f.branch));
  if (!f.target_branch.empty()) headline += fmt::format(" \u2192 {}", escaped(f.target_branch));
  headline += fmt::format(" [{}]", fmt_count(f.n_nodes, "node"));

  std::string body = fmt::format("Expecting {}\n", fmt_count(f.n_nodes * f.workers_per_node, "worker"));
  std::vector<std::string> baselines;
  if (f.branch_baseline)
    baselines.push_back(fmt::format("branch {} ({})", f.branch_baseline->pretty_id, f.branch_baseline->fmt_age(now)));
  if (f.target_baseline)
    baselines.push_back(fmt::format("target {} ({})", f.target_baseline->pretty_id, f.target_baseline->fmt_age(now)));
  if (baselines.empty()) body += "No baseline found \u00B7 running all tests\n";
  else body += fmt::format("Baselines: {}\n", join(baselines, " \u00B7 "));

  std::string savings;
  auto saved = total_time > run_time ? total_time - run_time : std::chrono::nanoseconds{0};
  write_savings(savings, f.selection_on ? "saving" : "potential saving (selection disabled):", unselected, expected,
                saved, total_time);
  body += savings;
  return build_notification(std::move(recipients), "started", headline, body, kBlue);
}

api::NotifyRequest NotificationComposer::compose_failing(std::vector<api::NotifyUser> recipients,
                                                         std::string_view web_link,
                                                         const std::vector<PendingFailure>& failures) const {
  uint64_t n_final = 0;
  for (const auto& f : failures) n_final += f.is_final ? 1 : 0;
  uint64_t n_retrying = failures.size() - n_final;
  std::vector<std::string> counts;
  if (n_final) counts.push_back(fmt::format("{} failed", n_final));
  if (n_retrying) counts.push_back(fmt::format("{} potentially flaky", n_retrying));
  std::string headline = fmt::format("\u26A0\uFE0F Failures in <{}|{}> (still running): {}", failures_link(web_link),
                                     job_.pretty_id, join(counts, ", "));

  std::string body;
  size_t shown = 0;
  // Two passes put final failures ahead of those being retried, while both share one limit. With 2
  // retrying and 2 final failures, the body lists the 2 final ones, then 1 retrying, then "1 more
  // failures not shown". The break leaves only the inner loop, but the next pass then stops at its
  // first element.
  for (bool final_pass : {true, false}) {
    for (const auto& f : failures) {
      if (shown == kMaxListed) break;
      if (f.is_final != final_pass) continue;
      append_failure(body, f.name, f.first_line, f.is_final);
      ++shown;
    }
  }
  if (failures.size() > kMaxListed) body += fmt::format("{} more failures not shown\n", failures.size() - kMaxListed);
  return build_notification(std::move(recipients), "failing", headline, body, kRed);
}

FinishedMessage NotificationComposer::compose_finished_message(const FinishedFacts& f, bool has_problems,
                                                               UtcTime now) const {
  std::string link = has_problems ? failures_link(f.web_link) : job_link(f.web_link);
  std::string_view color = has_problems ? kRed : kGreen;
  std::string_view mark = has_problems ? "\u274C" : "\u2705";
  // A start time ahead of the local clock gives 0 instead of a negative elapsed time.
  uint64_t elapsed = now > job_.start_time ? whole_seconds(now - job_.start_time) : 0;

  const auto& j = f.job;
  uint64_t failed = 0, passed = 0, flaky = 0, xpass = 0, xfail = 0;
  std::chrono::nanoseconds total_time{0};
  for (const auto* g : {&j.new_, &j.selected, &j.redundant}) {
    failed += g->failed.num;
    // Flaky, xfail and xpass tests count as passed and are named again in parentheses. 5 passed, 1
    // flaky and 2 xfail read "0 failed, 8 passed (1 flaky, 2 xfail)".
    passed += g->passed.num + g->passed_flaky.num + g->xfail.num + g->xpass.num;
    flaky += g->passed_flaky.num;
    xpass += g->xpass.num;
    xfail += g->xfail.num;
    for (const auto* c : classes(*g)) total_time += std::chrono::nanoseconds(c->nanos);
  }

  std::string headline = fmt::format("{} <{}|{}>", mark, link, job_.pretty_id);
  // The order matters: a killed job that has problems and no run start time reads "could not
  // start". The first two branches show no counts and no elapsed time.
  if (has_problems && !j.run_start_time) {
    headline += " could not start";
  } else if (f.result == pgraph::SpanResult::Killed) {
    headline += " killed";
  } else {
    headline += failed ? fmt::format(": *{} failed*, {} passed", failed, passed) : fmt::format(": 0 failed, {} passed", passed);
    std::vector<std::string> extra;
    if (flaky) extra.push_back(fmt::format("{} flaky", flaky));
    if (xpass) extra.push_back(fmt::format("{} xpass", xpass));
    if (xfail) extra.push_back(fmt::format("{} xfail", xfail));
    if (!extra.empty()) headline += fmt::format(" ({})", join(extra, ", "));
    headline += fmt::format(" in {}", fmt_duration(elapsed));
  }
  // Failed tests already explain a bad result. Without them the headline needs a reason: the job's
  // error, or the name of the result when the error is empty.
  if (failed == 0 && f.result != pgraph::SpanResult::Ok)
    headline += fmt::format(" \u00B7 {}", j.error.empty() ? std::string(pgraph::span_result_name(f.result)) : escaped(j.error));

  std::string body;
  // With selection on, the saving is what was really skipped as redundant, so only that class is
  // read.
  if (f.selection_on) {
    const auto& r = j.redundant.skipped_redundant;
    write_savings(body, "Saved", r.num, j.n_total, std::chrono::nanoseconds(r.nanos), total_time);
  } else {
    uint64_t skipped = 0;
    std::chrono::nanoseconds saved{0};
    for (const auto* c : classes(j.redundant)) {
      // With selection off, the time recorded for the redundant group is what selection could have
      // saved. Unfinished tests add their time but not their count. Comparing addresses works
      // because classes points into this same j.redundant.
      if (c != &j.redundant.unfinished) skipped += c->num;
      saved += std::chrono::nanoseconds(c->nanos);
    }
    write_savings(body, "Potential saving (selection disabled):", skipped, j.n_total, saved, total_time);
  }
  // The savings text and the worker count share a line, so the separator is needed only if
  // something was written before.
  if (!body.empty()) body += " \u00B7 ";
  body += fmt::format("{}/{} workers joined on {}\n", j.total_workers, f.planned_workers, fmt_count(f.n_nodes, "node"));
  for (size_t i = 0; i < f.failed_tasks.size() && i < kMaxListed; ++i)
    append_failure(body, f.failed_tasks[i].name, first_line(f.failed_tasks[i].message), true);
  if (f.failed_tasks.size() > kMaxListed)
    body += fmt::format("{} more failures not shown\n", f.failed_tasks.size() - kMaxListed);
  return {std::move(headline), std::move(body), std::string(color)};
}

api::NotifyRequest NotificationComposer::compose_email_only(std::vector<api::NotifyUser> recipients,
                                                            const FinishedFacts& f, bool has_problems,
                                                            UtcTime now) const {
  auto m = compose_finished_message(f, has_problems, now);
  m.body += "\n\n\U0001F514 *You are getting this because this job ran under your CI account.*\n";
  // Without a web address the link would have no host, so the footer falls back to plain text.
  if (!f.web_addr.empty())
    m.body += fmt::format(
        "Sign in to <{}/settings?src=slack|VORN notification settings> to change or turn off these notifications.",
        f.web_addr);
  else
    m.body += "Sign in to VORN to change or turn off these notifications.";
  return build_notification(std::move(recipients), "finished", m.headline, m.body, m.color);
}

}  // namespace vorn::run
