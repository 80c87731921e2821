// The `SourceLoader` over the checkout's files (the worktree as it is on disk, not Git's
// objects): each file read once into a cache keyed by absolute path, so that two requests for
// one path give the same object, valid as long as the loader.
#pragma once

#include <filesystem>

#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_map.h"
#include "live/lang_session.h"
#include "pgraph/source_file.h"

namespace vorn::env {
class Workspace;
}  // namespace vorn::env

namespace vorn::live {

class WorktreeSourceLoader final : public SourceLoader {
 public:
  // `workspace` must outlive the loader.
  explicit WorktreeSourceLoader(const env::Workspace& workspace);

  // A missing file (or a root without a directory here) gives null silently; any other
  // read failure is logged and gives null. Failures are not cached.
  const pgraph::SourceFile* find_source_file(const lpath::LogicalPath& path) override;

 private:
  const env::Workspace& workspace_;
  graph_serde::StableAllocRef arena_;  // before the cache, which does not keep it alive
  graph_serde::StableMap<std::filesystem::path, pgraph::SourceFile> cache_;
};

}  // namespace vorn::live
