// The Git facts of the checkout a run takes place in, read through libgit2, and the
// branch-name helpers shared with the CI detection. Nothing here fails: a missing fact is
// empty text, "unknown" for the HEAD commit, or no worktree at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/ci_meta.h"

namespace vorn::env {

struct GitWorktree {
  std::filesystem::path root;  // the directory holding `.git`; canonical when the start dir was
  std::string branch;          // short name; empty when HEAD is detached or unreadable
  std::string user_email;
  std::string commit_hash;     // 40 hex digits, or "unknown"
  std::string project_uri;     // repository identity
  // The origin's default branch (its HEAD, else "main" or "master" where the origin or the
  // repository has one), prefixes stripped; may be empty.
  std::string default_branch;

  // The worktree around `start_dir`; nullopt when no project URI can be formed (no CI
  // repository and no readable "origin" URL), with a warning. Only `ci.repository` is read.
  static std::optional<GitWorktree> create(const std::filesystem::path& start_dir, const CiMeta& ci);

  // Up to `n` commit ids of HEAD's history, newest first; empty on any problem.
  //
  // The walk is libgit2's unsorted one: it yields commits by date from a queue it fills as it
  // goes, so it stops after `n` commits and its cost follows `n`, not the history's length.
  // That is `git rev-list --date-order` order: topological (no parent before a child)
  // unless commit dates go backwards along history. The topological sort would read the
  // whole history before yielding the first id.
  std::vector<std::string> list_ancestry(size_t n) const;

  // The commit where HEAD's history meets `branch` (the origin's copy first, then the local
  // one); nullopt when either is missing or they share no history.
  std::optional<std::string> merge_base_with(const std::string& branch) const;

  // The short name of the branch checked out at `root`, or empty text.
  static std::string extract_branch(const std::filesystem::path& root);

  bool operator==(const GitWorktree&) const = default;
};

// Removes "refs/", "heads/", "remotes/", "origin/" and "upstream/" (each once per round, in
// that order) in rounds until a round removes nothing. A view into `name`.
std::string_view strip_branch_prefixes(std::string_view name);

// The first of `names` that is set to a non-empty value, prefixes stripped; empty text when
// none is.
std::string read_branch_env(std::initializer_list<const char*> names);

}  // namespace vorn::env
