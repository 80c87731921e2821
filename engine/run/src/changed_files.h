// What changed in the checkout since a baseline's commit, by path, as Git sees it: the
// commit's tree against the index and the working tree, untracked files included. The graph
// diff sees only code; a changed data file, template or configuration file is caught here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vorn::run {

// Paths relative to the repository root ('/'-separated), each once, in Git's order; nullopt
// when the commit is "unknown", not a commit id, or not in the local repository (a shallow
// clone), or the repository cannot be read.
std::optional<std::vector<std::string>> changed_paths_since(const std::filesystem::path& repo_root,
                                                            const std::string& commit);

// Why a baseline cannot exclude any test, or nullopt when it can: a changed path that is no
// source module of either graph ("File changed since baseline: {}"), or a commit that cannot
// be compared with. `module_paths` holds both graphs' source module paths, relative to
// `repo_root`.
std::optional<std::string> unexcludable_change(const std::filesystem::path& repo_root, const std::string& commit,
                                               const std::unordered_set<std::string>& module_paths);

}  // namespace vorn::run
