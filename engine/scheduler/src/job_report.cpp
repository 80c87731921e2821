/*
 * Sorts task results into classes, derives the job's totals and verdict from them, and writes the
 * report as JSON. Counts are kept per selection group, and the job-wide figures add up the new,
 * selected and redundant groups. Work that never finished is derived from the expected count, so a
 * missing result fails the job just as a failed one does. The JSON is assembled by appending
 * fragments whose commas depend on the order of the calls.
 */
#include "scheduler/job_report.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {

using pgraph::SpanResult;

// Returns a reference into this group so the caller can update the class in place. The four
// failure kinds share one class, while NotSet and Killed leave the switch and land in unfinished.
TaskResultGroup& SelectResultGroup::class_of(SpanResult r) {
  switch (r) {
    case SpanResult::Ok: return passed;
    case SpanResult::OkFlaky: return passed_flaky;
    case SpanResult::XFail: return xfail;
    case SpanResult::XPass: return xpass;
    case SpanResult::Failed:
    case SpanResult::Error:
    case SpanResult::InternalError:
    case SpanResult::Timeout: return failed;
    case SpanResult::SkippedInCode: return skipped_in_code;
    case SpanResult::SkippedByConfig: return skipped_by_config;
    case SpanResult::SkippedRedundant: return skipped_redundant;
    case SpanResult::SkippedAfterError: return skipped_after_error;
    case SpanResult::NotSet:
    case SpanResult::Killed: break;
  }
  return unfinished;
}

// Leaves out the unfinished class on purpose: a killed task has a result but still counts as
// outstanding in unfinished_count().
uint64_t SelectResultGroup::finished() const {
  return passed.num + passed_flaky.num + xfail.num + xpass.num + failed.num + skipped_in_code.num +
         skipped_by_config.num + skipped_redundant.num + skipped_after_error.num;
}

uint64_t SelectResultGroup::unfinished_count() const {
  const uint64_t f = finished();
  // The counts are unsigned, so a plain difference would wrap when more results arrive than
  // expected: 5 expected and 7 finished gives 0.
  return n_expected > f ? n_expected - f : 0;
}

SelectResultGroup& JobReport::group(ReportGroup g) {
  switch (g) {
    case ReportGroup::New: return new_;
    case ReportGroup::Selected: return selected;
    case ReportGroup::Redundant: break;
  }
  return redundant;
}

uint64_t JobReport::num_failed() const { return new_.failed.num + selected.failed.num + redundant.failed.num; }

// Expected failures and unexpected passes both count as passed. Skipped tasks count neither here
// nor in num_failed().
uint64_t JobReport::num_passed() const {
  uint64_t n = 0;
  for (const auto* g : {&new_, &selected, &redundant})
    n += g->passed.num + g->passed_flaky.num + g->xfail.num + g->xpass.num;
  return n;
}

uint64_t JobReport::unfinished_count() const {
  return new_.unfinished_count() + selected.unfinished_count() + redundant.unfinished_count();
}

// Skips alone do not fail a job, and a report with nothing expected and no failures is Ok.
SpanResult JobReport::result() const {
  if (num_failed() != 0 || unfinished_count() != 0) return SpanResult::Failed;
  return SpanResult::Ok;
}

namespace {

// Written directly: building a document tree first costs ten times the dump. The one text is
// escaped by nlohmann (strict UTF-8).
void put_group(std::string& out, const char* key, const TaskResultGroup& g) {
  // Ends with a comma, so another member must follow each call. Doubled braces are fmt's escape
  // for a literal one.
  fmt::format_to(std::back_inserter(out), R"("{}":{{"num":{},"nanos":{}}},)", key, g.num, g.nanos);
}

void put_group(std::string& out, const char* key, const SelectResultGroup& g) {
  fmt::format_to(std::back_inserter(out), R"("{}":{{"n_expected":{},)", key, g.n_expected);
  put_group(out, "passed", g.passed);
  put_group(out, "passed_flaky", g.passed_flaky);
  put_group(out, "xfail", g.xfail);
  put_group(out, "xpass", g.xpass);
  put_group(out, "failed", g.failed);
  // This is the stored class, not unfinished_count(), so the two numbers can differ; a reader can
  // derive the latter from n_expected and the other classes.
  put_group(out, "unfinished", g.unfinished);
  put_group(out, "skipped_in_code", g.skipped_in_code);
  put_group(out, "skipped_by_config", g.skipped_by_config);
  put_group(out, "skipped_redundant", g.skipped_redundant);
  put_group(out, "skipped_after_error", g.skipped_after_error);
  // Closes the group's object, which is why the last number has no comma after it while the object
  // itself does.
  fmt::format_to(std::back_inserter(out), R"("n_pending_retry":{},"n_total_retries":{}}},)", g.n_pending_retry,
                 g.n_total_retries);
}

}  // namespace

std::string report_json(const JobReport& r) {
  std::string out;
  out.reserve(2048);
  out += '{';
  put_group(out, "new", r.new_);
  put_group(out, "selected", r.selected);
  put_group(out, "redundant", r.redundant);
  const CoverageReport& c = r.coverage;
  fmt::format_to(std::back_inserter(out),
                 R"("n_total":{},"total_files":{},"coverage":{{"not_loaded_files":{},"not_loaded_lines":{},)"
                 R"("total_files":{},"total_lines":{},"covered_lines":{},"total_probes":{},"covered_probes":{}}},)"
                 R"("total_workers":{},"active_workers":{},"run_start_time":)",
                 r.n_total, r.total_files, c.not_loaded_files, c.not_loaded_lines, c.total_files, c.total_lines,
                 c.covered_lines, c.total_probes, c.covered_probes, r.total_workers, r.active_workers);
  if (r.run_start_time) {
    // Needs no escaping, as an RFC 3339 time holds no quotes, backslashes or control characters.
    fmt::format_to(std::back_inserter(out), R"("{}")", format_rfc3339(*r.run_start_time));
  } else {
    out += "null";
  }
  // A negative estimate is written as zero. That also keeps both parts non-negative: 1.5 s becomes
  // secs 1 and nanos 500000000.
  const auto eta = std::max(r.eta, std::chrono::nanoseconds(0));
  const auto secs = std::chrono::floor<std::chrono::seconds>(eta);
  fmt::format_to(std::back_inserter(out), R"(,"eta":{{"secs":{},"nanos":{}}},"error":)", secs.count(),
                 (eta - secs).count());
  // The dump supplies the quotes itself. Invalid UTF-8 makes it throw, and then no report is
  // returned at all.
  out += nlohmann::json(r.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  out += '}';
  return out;
}

}  // namespace vorn::scheduler
