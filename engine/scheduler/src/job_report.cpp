#include "scheduler/job_report.h"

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

}  // namespace vorn::scheduler
