// The master's end-of-run work on the Python session's program graph, for the extension
// module's `MasterProcess`. Each runs under the Python session's lock.
#pragma once

#include <filesystem>

namespace vorn::live {
struct CoverageReport;
}
namespace vorn::py_source {
class PySession;
}

namespace vorn::run {

// Records the project's never-imported files below `project_dir`, logs "Coverage: {} files
// not loaded" and gives the graph's coverage totals.
live::CoverageReport master_coverage_totals(py_source::PySession& session, const std::filesystem::path& project_dir);

// The program report, then "Hires registry ({} elements): {}" for the ten code units with
// the most registry elements, most first.
void master_graph_reports(py_source::PySession& session);

}  // namespace vorn::run
