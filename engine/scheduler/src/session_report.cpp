/*
 * Turns the scheduler's records into the end-of-job summary and prints it.
 * Scheduler::create_session_report copies what is needed into a self-contained SessionReport, and
 * from then on nothing refers back to the scheduler. banner formats such a report as plain text
 * from its own fields plus the zone, instant and source label passed in, so the same inputs give
 * the same text. log supplies the current instant and the label, and colours the result.
 */
#include "scheduler/session_report.h"

#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/log.h"
#include "env/ci_meta.h"
#include "scheduler/parallel.h"
#include "scheduler/progress.h"
#include "scheduler/scheduler.h"

namespace vorn::scheduler {

namespace {

// Text without a newline is kept whole, because substr clamps npos to the length. "boom\r\n  at x"
// gives "boom".
std::string_view first_line(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// "%Y-%m-%d %H:%M:%S" in the named zone and the zone text; UTC when the name is unknown.
std::pair<std::string, std::string> local_time(std::string_view zone, UtcTime now) {
  // Cut to whole seconds, since %S would otherwise print the nanosecond fraction too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // UTC without the zone database, which is read whole on first use.
  if (zone == "UTC" || zone == "Etc/UTC") return {date::format("%Y-%m-%d %H:%M:%S", secs), std::string(zone)};
  // locate_zone throws for a name it does not know. The fallback then labels the time "UTC", not
  // with the requested name, so the label matches the digits shown.
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    return {date::format("%Y-%m-%d %H:%M:%S", date::make_zoned(tz, secs).get_local_time()), std::string(zone)};
  } catch (const std::exception&) {
    return {date::format("%Y-%m-%d %H:%M:%S", secs), "UTC"};
  }
}

}  // namespace

bool SessionReport::is_failure() const {
  // A result that was never set counts as a failure even without failed tests. A killed run is a
  // failure only when it also has failed tests.
  return !failed_tasks.empty() || (result != SpanResult::Ok && result != SpanResult::Killed);
}

std::string SessionReport::banner(std::string_view zone, UtcTime now, std::string_view source) const {
  const bool failure = is_failure();
  std::string out = "\n***\n";
  for (const FailedTask& t : failed_tasks) out += fmt::format("  FAILED: {} | {}\n", t.name, first_line(t.error));
  if (!failed_tasks.empty()) out += '\n';
  const auto [when, zone_text] = local_time(zone, now);
  out += fmt::format("*** VORN SESSION END: {} {}\n***\n", when, zone_text);
  const std::string link = failure ? fmt::format("{}/failures?spanTypes=failures&src={}", job_url, source)
                                   : fmt::format("{}?src={}", job_url, source);
  out += fmt::format("*** See {} | {}\n", job.pretty_id, link);
  out += fmt::format("***\n*** Summary of all {} workers on {} nodes (master={}/{})\n", num_workers, num_nodes, node,
                     num_nodes);
  uint64_t failed = 0, passed = 0, skipped = 0, flaky = 0, xpass = 0, xfail = 0;
  // Flaky, xfail and xpass results are part of the passed count, and the suffix only breaks them
  // out again. With 7 plain passes, 2 flaky and 1 xfail, the line reads 10 PASSED, 2 flaky, 1
  // xfail.
  for (const SelectResultGroup* g : {&report.new_, &report.selected, &report.redundant}) {
    failed += g->failed.num;
    passed += g->passed.num + g->passed_flaky.num + g->xfail.num + g->xpass.num;
    skipped += g->skipped_in_code.num + g->skipped_by_config.num + g->skipped_redundant.num + g->skipped_after_error.num;
    flaky += g->passed_flaky.num;
    xpass += g->xpass.num;
    xfail += g->xfail.num;
  }
  const uint64_t not_finished = report.unfinished_count();
  std::string suffix;
  if (flaky != 0) suffix += fmt::format(", {} flaky", flaky);
  if (xpass != 0) suffix += fmt::format(", {} xpass", xpass);
  if (xfail != 0) suffix += fmt::format(", {} xfail", xfail);
  // Failure is tested before the kill, so a killed run with failed tests still gets its FAILED
  // line. A kill without failures prints its passes without the total, and nothing when none
  // passed.
  if (failure) {
    out += fmt::format("*** {}/{} FAILED\n", failed, report.n_total);
    if (passed != 0) out += fmt::format("*** {} PASSED{}\n", passed, suffix);
  } else if (result == SpanResult::Killed) {
    if (passed != 0) out += fmt::format("*** {} PASSED{}\n", passed, suffix);
  } else {
    out += fmt::format("*** {}/{} PASSED{}\n", passed, report.n_total, suffix);
  }
  if (skipped != 0) out += fmt::format("*** {} SKIPPED\n", skipped);
  if (not_finished != 0) out += fmt::format("*** {} NOT FINISHED\n", not_finished);
  if (!load_errors.empty()) {
    out += "***\n";
    for (const std::string& e : load_errors) out += fmt::format("*** {}\n", e);
  }
  // At most one closing reason is printed: the report's own error text wins over the load error
  // count and the kill notice.
  if (!report.error.empty()) {
    out += fmt::format("***\n*** {}\n", report.error);
  } else if (result == SpanResult::Error) {
    out += fmt::format("***\n*** {} LOAD ERRORS\n", load_errors.size());
  } else if (result == SpanResult::Killed) {
    out += "***\n*** KILLED BY SIGNAL\n";
  }
  out += "***";
  return out;
}

std::string_view source_label() {
  try {
    const env::CiMeta ci = env::CiMeta::detect();
    if (!ci.source.empty()) return ci.source;
  } catch (const vorn::Error&) {
  }
  return "cli";
}

void SessionReport::log(std::string_view zone) const {
  report.coverage.log();
  const bool red = is_failure() || result == SpanResult::Killed;
  const std::string text = banner(zone, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now()),
                                  source_label());
  log::info(kLogTarget, "{}", painted(text, red ? sgr::kBrightRed : sgr::kGreen));
}

SessionReport Scheduler::create_session_report() const {
  SessionReport r;
  for (const TaskDef* def : task_defs)
    if (counts_as_failed(def->result)) r.failed_tasks.push_back({def->name, def->error.value_or("")});
  // task_defs is a hash set without a dependable order, so the names are sorted to keep the list
  // readable and repeatable.
  std::stable_sort(r.failed_tasks.begin(), r.failed_tasks.end(),
                   [](const FailedTask& a, const FailedTask& b) { return a.name < b.name; });
  r.report = report;
  r.load_errors = load_errors;
  r.job_url = job_url;
  r.job = job.to_job_ref();
  r.num_workers = parallel.workers_per_node * parallel.node_count;
  // node_index counts from 0 and the banner from 1: index 0 of 3 nodes prints as master=1/3.
  r.node = static_cast<uint32_t>(parallel.node_index + 1);
  r.num_nodes = static_cast<uint32_t>(parallel.node_count);
  // The row holds the result as a plain number. Anything outside 1 to 13 is not cast but becomes
  // NotSet, which is_failure reports as a failure.
  r.result = job.result >= 1 && job.result <= 13 ? static_cast<SpanResult>(job.result) : SpanResult::NotSet;
  return r;
}

}  // namespace vorn::scheduler
