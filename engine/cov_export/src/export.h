// Coverage export: a run's line coverage from the merged program graph into a file for
// other tools, a Cobertura XML report or a coverage.py data file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::env {
class Workspace;
}  // namespace vorn::env

namespace vorn::pgraph {
class CorePGraph;
}  // namespace vorn::pgraph

namespace vorn::cov_export {

enum class CovFormat : uint8_t {
  PyCoverage = 0,  // option value "pycoverage"
  Xml = 1,         // option value "xml"
};

// What the master keeps from session creation to its exit when an export was asked for.
struct CovExportSettings {
  std::string path;
  CovFormat format;
};

struct ExportTotals {
  uint64_t files = 0;
  uint64_t covered_lines = 0;
  uint64_t total_lines = 0;  // covered plus missed
  friend bool operator==(const ExportTotals&, const ExportTotals&) = default;
};

// Collects the records (sources read through the workspace, `export_root` naming the files)
// and writes them in `format` to `path`, replacing it whole. Throws the error of the step that
// failed (vorn::Error); on failure nothing new is left at the path.
ExportTotals export_coverage(const pgraph::CorePGraph& graph, const env::Workspace& workspace,
                             const std::filesystem::path& export_root, CovFormat format,
                             const std::filesystem::path& path);

}  // namespace vorn::cov_export
