/*
 * Runs an export from start to end: collects the line records, writes them in the chosen format
 * and returns their totals.
 */
#include "cov_export/export.h"

#include "cov_export/cobertura.h"
#include "cov_export/collect.h"
#include "cov_export/pycoverage.h"
#include "env/workspace.h"
#include "pgraph/core_pgraph.h"

namespace vorn::cov_export {

ExportTotals export_coverage(const pgraph::CorePGraph& graph, const env::Workspace& workspace,
                             const std::filesystem::path& export_root, CovFormat format,
                             const std::filesystem::path& path) {
  const std::vector<FileCoverage> records = collect_coverage(graph, workspace, export_root);
  switch (format) {
    case CovFormat::Xml: write_cobertura_xml(path, export_root, records); break;
    case CovFormat::PyCoverage: write_pycoverage(path, records); break;
  }
  // Reached only once the file is written, since a failed step throws. Covered and missed share no
  // line, so adding their sizes counts a line once per file.
  ExportTotals totals;
  totals.files = records.size();
  for (const FileCoverage& r : records) {
    totals.covered_lines += r.covered.size();
    totals.total_lines += r.covered.size() + r.missed.size();
  }
  return totals;
}

}  // namespace vorn::cov_export
