// What changed in the checkout since a baseline's commit, by path, as Git sees it: the
// commit's tree against the index and the working tree, untracked files included. The graph
// diff sees only code; a changed data file, template or configuration file is caught here.
//
// A job records, when it starts, the content ids of the files that differ from its commit
// (`WorktreeFiles`, kept beside its stored graph); a later job compares such a file with that
// record rather than with the commit, so an untracked file that nobody touched since the
// baseline ran is no change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn {
class Uuid;
}
namespace vorn::kv {
class KvProvider;
}

namespace vorn::run {

// Path relative to the repository root -> Git blob id of its content (40 hex digits), or
// empty text for a path that did not exist.
using WorktreeFiles = std::unordered_map<std::string, std::string>;

// Paths relative to the repository root ('/'-separated), each once, in Git's order; nullopt
// when the commit is "unknown", not a commit id, or not in the local repository (a shallow
// clone), or the repository cannot be read.
std::optional<std::vector<std::string>> changed_paths_since(const std::filesystem::path& repo_root,
                                                            const std::string& commit);

// The content id of a changed path as it is now: the blob id of a regular file, empty text
// for a missing one, nullopt for anything else (a directory, a link, an unreadable file).
std::optional<std::string> worktree_content_id(const std::filesystem::path& repo_root, const std::string& path);

// The changed paths since `commit` with their content ids, at most `limit` of them and none
// over 256 MiB (those left out count as changed later); nullopt as changed_paths_since.
std::optional<WorktreeFiles> record_worktree_files(const std::filesystem::path& repo_root, const std::string& commit,
                                                   size_t limit = 20000);

// The stored text: "vorn-worktree-files 1\n", then per path "<id or '-'> <path>\n" (paths
// holding a line feed are not recorded). Decoding returns nullopt for anything malformed.
std::vector<uint8_t> encode_worktree_files(const WorktreeFiles& files);
std::optional<WorktreeFiles> decode_worktree_files(std::span<const uint8_t> data);

// The record kept beside a job's stored graph. Loading gives nullopt when there is none
// (a job of an earlier version) or it does not decode; other failures of the service throw.
void save_worktree_files(kv::KvProvider& kv, const Uuid& job, const WorktreeFiles& files);
std::optional<WorktreeFiles> load_worktree_files(kv::KvProvider& kv, const Uuid& job);

// What a baseline knows of files that are no source module of either graph.
struct BaselineFiles {
  // Its job's record; null when it has none: then every such change counts.
  const WorktreeFiles* recorded = nullptr;
  // Python files of the project that no process of the baseline loaded, relative to the
  // repository root (the graph's not-loaded list).
  std::unordered_set<std::string> never_loaded;
  // When set, receives those of them that changed: a process the engine did not follow may
  // have loaded them.
  std::vector<std::string>* never_loaded_changed = nullptr;
};

// Why a baseline cannot exclude any test, or nullopt when it can: a changed path that is no
// source module of either graph ("File changed since baseline: {}"), or a commit that cannot
// be compared with. `module_paths` holds both graphs' source module paths, relative to
// `repo_root`. A path is no change when its content is the one the baseline recorded, or
// when it is a Python module the baseline never loaded (but a conftest.py, which pytest
// loads by its place alone; the caller still owes the tests that started processes the
// engine may not have followed).
std::optional<std::string> unexcludable_change(const std::filesystem::path& repo_root, const std::string& commit,
                                               const std::unordered_set<std::string>& module_paths,
                                               const BaselineFiles& known = {});

}  // namespace vorn::run
