#include "scheduler/job_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {

using pgraph::SpanResult;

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

uint64_t SelectResultGroup::finished() const {
  return passed.num + passed_flaky.num + xfail.num + xpass.num + failed.num + skipped_in_code.num +
         skipped_by_config.num + skipped_redundant.num + skipped_after_error.num;
}

uint64_t SelectResultGroup::unfinished_count() const {
  const uint64_t f = finished();
  return n_expected > f ? n_expected - f : 0;
}

std::string CoverageReport::text() const {
  if (total_files == 0) return {};
  auto pct = [](uint64_t part, uint64_t total) {
    return total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total);
  };
  return fmt::format(
      "  Lines:  {} of {} lines covered ({:.1f}%)\n  Probes: {} of {} probes covered ({:.1f}%)\n  Files not loaded: {}\n",
      covered_lines, total_lines, pct(covered_lines, total_lines), covered_probes, total_probes,
      pct(covered_probes, total_probes), not_loaded_files);
}

void CoverageReport::log() const {
  const std::string t = text();
  if (!t.empty()) log::info(kLogTarget, "Coverage report:\n{}", t);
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

uint64_t JobReport::num_passed() const {
  uint64_t n = 0;
  for (const auto* g : {&new_, &selected, &redundant})
    n += g->passed.num + g->passed_flaky.num + g->xfail.num + g->xpass.num;
  return n;
}

uint64_t JobReport::unfinished_count() const {
  return new_.unfinished_count() + selected.unfinished_count() + redundant.unfinished_count();
}

SpanResult JobReport::result() const {
  if (num_failed() != 0 || unfinished_count() != 0) return SpanResult::Failed;
  return SpanResult::Ok;
}

namespace {

using Json = nlohmann::ordered_json;

Json to_json(const TaskResultGroup& g) { return Json{{"num", g.num}, {"nanos", g.nanos}}; }

Json to_json(const SelectResultGroup& g) {
  Json j = Json::object();
  j["n_expected"] = g.n_expected;
  j["passed"] = to_json(g.passed);
  j["passed_flaky"] = to_json(g.passed_flaky);
  j["xfail"] = to_json(g.xfail);
  j["xpass"] = to_json(g.xpass);
  j["failed"] = to_json(g.failed);
  j["unfinished"] = to_json(g.unfinished);
  j["skipped_in_code"] = to_json(g.skipped_in_code);
  j["skipped_by_config"] = to_json(g.skipped_by_config);
  j["skipped_redundant"] = to_json(g.skipped_redundant);
  j["skipped_after_error"] = to_json(g.skipped_after_error);
  j["n_pending_retry"] = g.n_pending_retry;
  j["n_total_retries"] = g.n_total_retries;
  return j;
}

Json to_json(const CoverageReport& c) {
  Json j = Json::object();
  j["not_loaded_files"] = c.not_loaded_files;
  j["not_loaded_lines"] = c.not_loaded_lines;
  j["total_files"] = c.total_files;
  j["total_lines"] = c.total_lines;
  j["covered_lines"] = c.covered_lines;
  j["total_probes"] = c.total_probes;
  j["covered_probes"] = c.covered_probes;
  return j;
}

}  // namespace

std::string report_json(const JobReport& r) {
  Json j = Json::object();
  j["new"] = to_json(r.new_);
  j["selected"] = to_json(r.selected);
  j["redundant"] = to_json(r.redundant);
  j["n_total"] = r.n_total;
  j["total_files"] = r.total_files;
  j["coverage"] = to_json(r.coverage);
  j["total_workers"] = r.total_workers;
  j["active_workers"] = r.active_workers;
  j["run_start_time"] = r.run_start_time ? Json(format_rfc3339(*r.run_start_time)) : Json(nullptr);
  const auto secs = std::chrono::floor<std::chrono::seconds>(r.eta);
  j["eta"] = Json{{"secs", static_cast<uint64_t>(std::max<int64_t>(0, secs.count()))},
                  {"nanos", static_cast<uint64_t>((r.eta - secs).count())}};
  j["error"] = r.error;
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace vorn::scheduler
