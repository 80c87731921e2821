#include "live/source_loader.h"

#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "env/workspace.h"

namespace vorn::live {

WorktreeSourceLoader::WorktreeSourceLoader(const env::Workspace& workspace)
    : workspace_(workspace), arena_(graph_serde::StableAlloc::create()), cache_(*arena_) {}

const pgraph::SourceFile* WorktreeSourceLoader::find_source_file(const lpath::LogicalPath& path) {
  // Paths can come from a stored graph whose roots this checkout does not have: no file then.
  const std::optional<std::filesystem::path> abs = workspace_.try_abs_path(path);
  if (!abs) return nullptr;
  if (const pgraph::SourceFile* cached = cache_.get(*abs)) return cached;
  try {
    pgraph::SourceFile file = pgraph::SourceFile::create(*abs);
    return &cache_.insert(*abs, std::move(file));
  } catch (const IoError& e) {
    if (e.code() != IoErrorKind::NotFound)
      log::error("live", "Failed to read source file {}: {:#}", utf8_lossy(abs->native()), e);
    return nullptr;
  }
}

}  // namespace vorn::live
