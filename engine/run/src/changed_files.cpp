#include "run/changed_files.h"

#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "env/git_handles.h"

namespace vorn::run {

namespace {
using Tree = std::unique_ptr<git_tree, env::git::Deleter<git_tree, git_tree_free>>;
using Commit = std::unique_ptr<git_commit, env::git::Deleter<git_commit, git_commit_free>>;
using Diff = std::unique_ptr<git_diff, env::git::Deleter<git_diff, git_diff_free>>;
}  // namespace

std::optional<std::vector<std::string>> changed_paths_since(const std::filesystem::path& repo_root,
                                                            const std::string& commit) {
  env::git::ensure_init();
  if (commit.size() != GIT_OID_HEXSZ) return std::nullopt;
  git_oid oid;
  if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0) return std::nullopt;
  std::optional<env::git::Repository> repo = env::git::open_repository(repo_root.string());
  if (!repo) return std::nullopt;
  git_commit* c_raw = nullptr;
  if (git_commit_lookup(&c_raw, repo->get(), &oid) != 0) return std::nullopt;
  Commit c(c_raw);
  git_tree* t_raw = nullptr;
  if (git_commit_tree(&t_raw, c.get()) != 0) return std::nullopt;
  Tree tree(t_raw);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  git_diff* d_raw = nullptr;
  if (git_diff_tree_to_workdir_with_index(&d_raw, repo->get(), tree.get(), &opts) != 0) return std::nullopt;
  Diff diff(d_raw);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    for (const char* p : {delta->old_file.path, delta->new_file.path})
      if (p != nullptr && seen.insert(p).second) out.emplace_back(p);
  }
  return out;
}

std::optional<std::string> unexcludable_change(const std::filesystem::path& repo_root, const std::string& commit,
                                               const std::unordered_set<std::string>& module_paths) {
  std::optional<std::vector<std::string>> changed = changed_paths_since(repo_root, commit);
  if (!changed) {
    std::string why = fmt::format("Baseline commit {} is not in the local repository", commit);
    log::warn("vorn::select", "{}", why);
    return why;
  }
  for (const std::string& p : *changed)
    if (!module_paths.contains(p)) return fmt::format("File changed since baseline: {}", p);
  return std::nullopt;
}

}  // namespace vorn::run
