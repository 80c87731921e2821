// Prints the run reports' coloured lines through the tracer's console line to standard
// output (a pty in the test); each message starts with a marker "@N " the reader looks for.
#include <unistd.h>

#include <string>

#include "scheduler/progress.h"
#include "scheduler/session_report.h"
#include "tracer/console.h"

using namespace vorn;
using namespace vorn::scheduler;
using vorn::pgraph::SpanResult;

namespace {

void print(int n, const std::string& msg) {
  db::Log row;
  row.level = 20;  // info
  row.scope_name = "vorn_scheduler";
  row.msg = "@" + std::to_string(n) + " " + msg;
  const std::string line = tracer::console_line(row, "master", 1, false, UtcTime{});
  (void)!::write(1, line.data(), line.size());
}

SessionReport report(SpanResult r) {
  SessionReport s;
  s.num_workers = 2;
  s.node = 1;
  s.num_nodes = 1;
  s.result = r;
  s.job.pretty_id = "j0307.1";
  s.job_url = "http://web/jobs/x";
  s.report.n_total = 1;
  s.report.selected.n_expected = 1;
  if (r == SpanResult::Ok) s.report.selected.passed.num = 1;
  if (r == SpanResult::Failed) {
    s.report.selected.failed.num = 1;
    s.failed_tasks = {{"t::f", "boom"}};
  }
  return s;
}

}  // namespace

int main() {
  print(1, render_progress_bar(0, 0, 0, 20) + " [");
  print(2, render_progress_bar(1, 0, 2, 20) + " [");
  print(3, render_progress_bar(1, 1, 0, 3) + " [");
  print(4, painted("FAILED", sgr::kBrightWhite, sgr::kBgBrightRed) + " | boom");
  print(5, painted("+3 OK", sgr::kGreen) + " " + painted("+1 skipped", sgr::kYellow));
  const UtcTime now{std::chrono::seconds(1772913600)};
  print(6, painted(report(SpanResult::Failed).banner("UTC", now, "cli"), sgr::kBrightRed));
  print(7, painted(report(SpanResult::Ok).banner("UTC", now, "cli"), sgr::kGreen));
  return 0;
}
