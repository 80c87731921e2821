// The export records: per source module with hits, the lines with at least one executed
// probe and the lines whose probes all stayed unexecuted, from the three hit sources of a
// program graph and the module's source text as it ran.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pgraph/source_file.h"

namespace vorn::env {
class Workspace;
}  // namespace vorn::env

namespace vorn::pgraph {
class CorePGraph;
struct SourceModuleCore;
}  // namespace vorn::pgraph

namespace vorn::cov_export {

enum class CovExportCode : uint8_t {
  NoSource,  // modules with hits, none with a readable source
  Sqlite,    // the coverage.py data file could not be written
};
using CovExportError = CodedError<CovExportCode>;

struct FileCoverage {
  std::filesystem::path path;  // the root's directory joined with the module's relative path
  std::string name;            // `path` relative to the export root when under it, UTF-8
  std::vector<uint32_t> covered;  // 1-based, ascending, no repeats
  std::vector<uint32_t> missed;   // ascending, none of `covered`

  friend bool operator==(const FileCoverage&, const FileCoverage&) = default;
};

// The source text of a module, or nullopt (the source has already said why). The export
// reads it through the run's workspace (`env::PGraphWorkspace`); other sources of text plug
// in here.
using ModuleSourceFn = std::function<std::optional<pgraph::SourceFile>(const pgraph::SourceModuleCore&)>;

// Records sorted by path, component by component. A module whose text is not the one that
// ran (its Git blob id differs from the recorded one) is left out with a warning, since its
// offsets would land on other lines; so is a module without source. Throws CovExportError
// (NoSource) when modules had hits and none could be read.
std::vector<FileCoverage> collect_coverage(const pgraph::CorePGraph& graph, const env::Workspace& workspace,
                                           const std::filesystem::path& export_root);
std::vector<FileCoverage> collect_coverage(const pgraph::CorePGraph& graph, const ModuleSourceFn& source,
                                           const std::filesystem::path& export_root);

// `path` without the leading whole components of `root`, joined with "/"; all of `path`
// when `root` is not such a prefix. Invalid UTF-8 becomes U+FFFD.
std::string export_name(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vorn::cov_export
