/*
 * Turns the Python session's program graph into end-of-run figures: coverage totals for the
 * caller, and logged reports on the graph and its largest holders of registry elements. Neither
 * function takes a lock, so the caller must hold the session's lock throughout. Computing the
 * totals also updates the session, while the reports only read it.
 */
#include "run/master_graph.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "live/coverage_report.h"
#include "live/pgraph_report.h"
#include "py_source/py_session.h"
#include "scheduler/job_report.h"

namespace vorn::run {

namespace {
constexpr std::string_view kMasterGraphLog = "vorn::master";
constexpr size_t kRegistryLines = 10;
}  // namespace

scheduler::CoverageReport master_coverage_totals(py_source::PySession& session, const std::filesystem::path& project_dir) {
  // Must come first: the count logged below and the totals both read the graph after the unloaded
  // files are recorded.
  session.collect_unloaded(project_dir);
  const pgraph::CorePGraph& graph = session.live->pgraph.core;
  log::info(kMasterGraphLog, "Coverage: {} files not loaded", graph.n_not_loaded());
  return live::PGraphCoverage::create(graph, session).report;
}

void master_graph_reports(py_source::PySession& session) {
  live::PGraphReport::create(session.live->pgraph.core).log();
  struct Count {
    size_t n = 0;
    const pgraph::SourceModuleCore* module = nullptr;
    const pgraph::CodeUnit* unit = nullptr;
  };
  std::unordered_map<const pgraph::CodeUnit*, Count> by_unit;
  for (const auto& m : session.source_modules)
    for (const live::RegistryElement& e : m->file->registry_elements) {
      Count& c = by_unit[e.container];
      ++c.n;
      c.module = &m->core();
      c.unit = e.container;
    }
  std::vector<Count> counts;
  counts.reserve(by_unit.size());
  for (const auto& [unit, c] : by_unit) counts.push_back(c);
  const size_t shown = std::min(counts.size(), kRegistryLines);
  // Only the lines to be logged get sorted: with 25 units the first 10 are put in order, with 4
  // all of them, with none nothing is logged. Ties come in no fixed order.
  std::partial_sort(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(shown), counts.end(),
                    [](const Count& a, const Count& b) { return a.n > b.n; });
  for (size_t i = 0; i < shown; ++i) {
    const pgraph::SourceRange r = counts[i].unit->range();
    log::info(kMasterGraphLog, "Hires registry ({} elements): {}", counts[i].n,
              session.format_range(*counts[i].module, r.start, r.end));
  }
}

}  // namespace vorn::run
