// Source text of a run's modules as they were loaded, for the coverage export: read from
// the Git blob of each module's recorded content id, or from disk when the repository does
// not have it.
#pragma once

#include <optional>
#include <unordered_map>

#include "env/git_handles.h"
#include "lpath/logical_root.h"

namespace vorn::pgraph {
class CorePGraph;
class SourceFile;
struct SourceModuleCore;
}  // namespace vorn::pgraph

namespace vorn::env {

class Workspace;

class PGraphWorkspace {
 public:
  // Opens the repository of every project root the graph's source modules use. Never fails.
  static PGraphWorkspace create(const Workspace& workspace, const pgraph::CorePGraph& graph);

  // The module's text as loaded, or nullopt (with a warning) when neither the blob nor the
  // file gives it.
  std::optional<pgraph::SourceFile> load_module_source(const Workspace& workspace,
                                                       const pgraph::SourceModuleCore& module);

  // Per root: its repository, or none when the root is no project root or has no repository.
  std::unordered_map<lpath::LogicalRootRef, std::optional<git::Repository>> repos;
};

}  // namespace vorn::env
