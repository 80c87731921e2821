// Helpers shared by the Python session's sources: file metadata, module flags and paths.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "env/workspace.h"
#include "live/errors.h"
#include "lpath/logical_root.h"
#include "lpath/path_key.h"
#include "pgraph/module_env.h"
#include "pgraph/module.h"
#include "py_source/module_names.h"

namespace vorn::py_source::session_detail {

namespace fs = std::filesystem;
using live::ModuleError;
using lpath::LogicalPath;
using pgraph::ModuleCore;
using pgraph::ModuleInit;

inline constexpr std::string_view kLog = "py::session";

inline bool is_project_root(lpath::LogicalRootRef root) { return root->is_project(); }

struct FileStat {
  bool is_file = false;
  bool is_dir = false;
};

// Unreadable metadata is neither a file nor a directory.
inline FileStat stat_path(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {};
  return {S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

inline bool is_file(const fs::path& p) { return stat_path(p).is_file; }

inline ModuleInit with_flags(ModuleInit init, uint8_t flags) {
  init.flags |= flags;
  return init;
}

// The part of `path` below the import directory `dir` (the whole path for the root itself).
inline std::optional<std::string_view> below_dir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return path;
  return env::path_below(path, dir);
}

inline bool all_parts_identifiers(std::string_view dotted) {
  size_t start = 0;
  while (true) {
    const size_t dot = dotted.find('.', start);
    if (!is_python_identifier(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

inline std::string lossy(const fs::path& p) { return utf8_lossy(p.native()); }

// Whether the environment already lists the import directory `dir`.
inline bool env_has_dir(const pgraph::ModuleEnv& env, const LogicalPath& dir) {
  for (size_t i = 0; i < env.import_path.len(); ++i) {
    const pgraph::ImportDir& d = **env.import_path.get(i);
    if (d.source_root == dir.root && lpath::path_components_equal(d.rel_path.native(), dir.rel_path)) return true;
  }
  return false;
}

}  // namespace vorn::py_source::session_detail
