// The workspace of a session: the projects of the checkout (directories holding
// `.vorn/config.yaml`), the Git worktree around them and the directories outside all
// projects that Python code is loaded from. Each becomes an interned logical root, so a
// source file is known by a root and a relative path independent of the checkout's place.
//
// A Workspace belongs to one session: callers serialise the operations that add projects
// or directories against the lookups. Projects are immutable and shared by reference count.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/ci_meta.h"
#include "env/git_worktree.h"
#include "env/project_config.h"
#include "lpath/logical_path.h"
#include "lpath/logical_root.h"

namespace vorn::env {

struct Project {
  ProjectConfig config;  // for a URI project its `uri` is the canonical project URI
  std::filesystem::path dir;
  lpath::LogicalRootRef root;       // ProjectUri of the canonical URI, or ProjectPath of `dir`
  lpath::LogicalRootRef repo_root;  // the URI's repository part, or `root`

  // `identity` must be a ProjectUri or ProjectPath root (fatal otherwise). `workspace_uri`
  // is the worktree's project URI when the project lies inside the worktree: it tells where
  // the repository part of a URI ends.
  static Project create(ProjectConfig config, std::filesystem::path dir, lpath::LogicalRoot identity,
                        std::optional<std::string_view> workspace_uri);

  // The root's URI, or "local:<dir>".
  std::string profile_uri() const;

  // Writes `.vorn/config.yaml` in the project directory (creating `.vorn`). Only projects
  // with a `uri` can be saved. Throws vorn::Error.
  void save() const;
};

using ProjectRef = std::shared_ptr<const Project>;

// Whether `dir` (canonicalised when possible) lies in a project or in a Git repository.
bool dir_has_project(const std::filesystem::path& dir);

class Workspace {
 public:
  // Discovers the projects from `start_dir` upwards (inferring one when there are none) and
  // registers them. Initialises the logical-root registry first. Throws IoError.
  static Workspace create(const std::filesystem::path& start_dir, const CiMeta& ci);

  // Discovers from `dir` upwards and registers; returns how many projects were found.
  // Projects registered before an error stay registered. Throws IoError.
  size_t load_projects(const std::filesystem::path& dir);

  // Discovers, without registering, the projects from `dir` upwards that `known` does not
  // hold already; innermost first. Throws IoError.
  static std::vector<ProjectRef> load_projects_impl(const std::filesystem::path& dir, const std::vector<ProjectRef>& known,
                                                    const std::optional<GitWorktree>& worktree);

  // Registers a project; the same project again is ignored. Throws IoError (kind Other) for
  // a root taken by another directory and for a directory taken by another root.
  void add_project_inner(ProjectRef project);

  // Makes `root` known (loading or registering projects on demand); false when it cannot be.
  // `rel_path` is the import directory's path below the root, from a stored baseline.
  bool ensure_root(lpath::LogicalRootRef root, std::string_view rel_path);

  // Makes the absolute directory `dir` belong to some project. Throws IoError.
  void ensure_dir_in_project(const std::filesystem::path& dir);

  lpath::LogicalRootRef ensure_external_dir(std::filesystem::path dir);

  // The deepest project root, or a deeper external directory, containing `path` (absolute;
  // fatal otherwise). The relative path is a view into `path`.
  lpath::LogicalPath resolve_path(std::string_view path) const;
  std::optional<std::pair<ProjectRef, std::string_view>> resolve_project_path(std::string_view path) const;

  std::optional<std::filesystem::path> get_lpath(lpath::LogicalRootRef root) const;
  std::optional<std::filesystem::path> try_abs_path(const lpath::LogicalPath& path) const;
  // Fatal when the root has no directory here: callers that are not sure use try_abs_path.
  std::filesystem::path abs_path(const lpath::LogicalPath& path) const;

  bool should_instrument_python_root(lpath::LogicalRootRef root) const;

  std::optional<GitWorktree> git_worktree;
  ProjectRef current_project;
  std::vector<ProjectRef> projects;  // deepest first: a project precedes every project enclosing it
  std::unordered_map<lpath::LogicalRootRef, ProjectRef> projects_by_root;
  std::unordered_map<lpath::LogicalRootRef, std::filesystem::path> external_dirs;

 private:
  Workspace() = default;
};

// The part of `path` below `dir` without a leading separator, when `dir` is a
// component-wise prefix of `path` (both absolute or both relative); a view into `path`.
std::optional<std::string_view> path_below(std::string_view path, std::string_view dir);

}  // namespace vorn::env
