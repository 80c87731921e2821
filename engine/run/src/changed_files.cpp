/*
 * Decides whether the files that differ from a baseline's commit stop that baseline from excluding
 * tests. A starting job calls record_worktree_files, which lists the changed paths through libgit2
 * and hashes each one, and the save and load functions carry that map through a small text format
 * in the key-value store. A later job passes the loaded map to unexcludable_change, which lists
 * the changes again and hashes files the same way, so content ids from the two runs can be
 * compared directly. Failures to read the repository come back as nullopt, while store errors
 * other than a missing entry are thrown.
 */
#include "run/changed_files.h"

#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/uuid.h"
#include "env/git_handles.h"
#include "kv/error.h"
#include "kv/provider.h"

namespace vorn::run {

namespace {
using Tree = std::unique_ptr<git_tree, env::git::Deleter<git_tree, git_tree_free>>;
using Commit = std::unique_ptr<git_commit, env::git::Deleter<git_commit, git_commit_free>>;
using Diff = std::unique_ptr<git_diff, env::git::Deleter<git_diff, git_diff_free>>;

constexpr std::string_view kChangedFilesLog = "vorn::select";
// The line feed is part of the header, so the first entry starts right at its size. Decoding
// matches it exactly: changing this text makes every record already stored undecodable.
constexpr std::string_view kWorktreeFilesHeader = "vorn-worktree-files 1\n";
// 256 shifted left by 20 is 268,435,456 bytes. The test against it is strict, so a file of exactly
// that size is still hashed.
constexpr uintmax_t kMaxRecordedFileBytes = uintmax_t{256} << 20;
// A record is a few lines per changed file; anything far larger is not one of ours.
constexpr size_t kMaxWorktreeFilesBytes = size_t{64} << 20;

// Upper-case digits are refused, since only ids in the lower-case form that Git writes are
// expected here.
bool is_hex_id(std::string_view s) {
  if (s.size() != GIT_OID_HEXSZ) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The raw bytes of the id are the key, not its printed form. Saving and loading both go through
// here, so they agree on it.
kv::Bytes worktree_files_key(const Uuid& job) { return {job.bytes().data(), job.bytes().size()}; }
}  // namespace

std::optional<std::vector<std::string>> changed_paths_since(const std::filesystem::path& repo_root,
                                                            const std::string& commit) {
  env::git::ensure_init();
  // The length is checked first because git_oid_fromstrn also takes shorter text and fills the
  // rest with zeros. An abbreviated id such as "abc1234" would otherwise parse into the id of some
  // other object.
  if (commit.size() != GIT_OID_HEXSZ) return std::nullopt;
  git_oid oid;
  if (git_oid_fromstrn(&oid, commit.data(), commit.size()) != 0) return std::nullopt;
  std::optional<env::git::Repository> repo = env::git::open_repository(repo_root.string());
  if (!repo) return std::nullopt;
  git_commit* c_raw = nullptr;
  if (git_commit_lookup(&c_raw, repo->get(), &oid) != 0) return std::nullopt;
  // Owned from here on, so the early returns below free it; the tree and the diff are wrapped in
  // the same way.
  Commit c(c_raw);
  git_tree* t_raw = nullptr;
  if (git_commit_tree(&t_raw, c.get()) != 0) return std::nullopt;
  Tree tree(t_raw);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  // Without the first flag new files that were never added would be missing; without the second an
  // untracked directory would be one entry instead of its files.
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  git_diff* d_raw = nullptr;
  if (git_diff_tree_to_workdir_with_index(&d_raw, repo->get(), tree.get(), &opts) != 0) return std::nullopt;
  Diff diff(d_raw);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    // A delta usually names the same path on both sides; seen lets it into the result once, at its
    // first position.
    for (const char* p : {delta->old_file.path, delta->new_file.path})
      if (p != nullptr && seen.insert(p).second) out.emplace_back(p);
  }
  return out;
}

std::optional<std::string> worktree_content_id(const std::filesystem::path& repo_root, const std::string& path) {
  env::git::ensure_init();
  const std::filesystem::path full = repo_root / path;
  std::error_code ec;
  // Looks at the link itself and does not follow it, so a link to a regular file gives nullopt and
  // not the id of its target.
  const std::filesystem::file_status st = std::filesystem::symlink_status(full, ec);
  // Tested before ec, because the library may set ec for a missing path too, and a missing file
  // has an answer of its own.
  if (st.type() == std::filesystem::file_type::not_found) return std::string();
  if (ec || st.type() != std::filesystem::file_type::regular) return std::nullopt;
  git_oid oid;
  // Hashes the bytes on disk without Git's filters and stores no object. With line-ending
  // conversion the id can differ from the committed blob's, so compare it only with ids made here.
  if (git_odb_hashfile(&oid, full.c_str(), GIT_OBJECT_BLOB) != 0) return std::nullopt;
  return env::git::oid_hex(oid);
}

std::optional<WorktreeFiles> record_worktree_files(const std::filesystem::path& repo_root, const std::string& commit,
                                                   size_t limit) {
  std::optional<std::vector<std::string>> changed = changed_paths_since(repo_root, commit);
  if (!changed) return std::nullopt;
  WorktreeFiles out;
  for (const std::string& p : *changed) {
    // Counts the entries recorded so far, not the paths visited: files skipped below use up none
    // of the limit.
    if (out.size() >= limit) {
      log::info(kChangedFilesLog, "Recorded {} of {} changed files; the others count as changed later", limit,
                changed->size());
      break;
    }
    // A line feed would split the entry in two in the stored text.
    if (p.find('\n') != std::string::npos) continue;
    // Hashed at every start: a huge file is left out (and counts as changed) rather than read.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(repo_root / p, ec);
    // For a deleted path file_size fails and sets ec. It must still go on, to be recorded with an
    // empty id.
    if (!ec && size > kMaxRecordedFileBytes) continue;
    if (std::optional<std::string> id = worktree_content_id(repo_root, p)) out.emplace(p, std::move(*id));
  }
  return out;
}

std::vector<uint8_t> encode_worktree_files(const WorktreeFiles& files) {
  std::string text(kWorktreeFilesHeader);
  for (const auto& [path, id] : files) {
    // The decoder rejects the whole record for one bad line, so paths that cannot be written are
    // dropped here instead.
    if (path.empty() || path.find('\n') != std::string::npos) continue;
    // A deleted file "a b.txt" becomes the line "- a b.txt". The dash keeps the id field from
    // being empty, which decoding refuses.
    text += id.empty() ? std::string_view("-") : std::string_view(id);
    text += ' ';
    text += path;
    text += '\n';
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::optional<WorktreeFiles> decode_worktree_files(std::span<const uint8_t> data) {
  if (data.size() > kMaxWorktreeFilesBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!text.starts_with(kWorktreeFilesHeader)) return std::nullopt;
  WorktreeFiles out;
  size_t pos = kWorktreeFilesHeader.size();
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    // The last line needs its line feed as well, so a record cut off in the middle is refused
    // rather than half used.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Ids hold no space, so the first one ends the id and later ones belong to the path: "- a
    // b.txt" splits at index 1 and gives "a b.txt".
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
    const std::string_view id = line.substr(0, space);
    if (id != "-" && !is_hex_id(id)) return std::nullopt;
    out.insert_or_assign(std::string(line.substr(space + 1)), id == "-" ? std::string() : std::string(id));
  }
  return out;
}

void save_worktree_files(kv::KvProvider& kv, const Uuid& job, const WorktreeFiles& files) {
  const std::vector<uint8_t> value = encode_worktree_files(files);
  kv.put(kv::EntryKind::WorktreeFiles, worktree_files_key(job), value, {});
}

std::optional<WorktreeFiles> load_worktree_files(kv::KvProvider& kv, const Uuid& job) {
  std::vector<uint8_t> value;
  try {
    value = kv.get_owned(kv::EntryKind::WorktreeFiles, worktree_files_key(job));
  } catch (const kv::Error& e) {
    if (e.code() == kv::ErrorKind::NotFound) return std::nullopt;
    throw;
  }
  std::optional<WorktreeFiles> files = decode_worktree_files(value);
  if (!files) log::warn(kChangedFilesLog, "Ignoring a malformed record of changed files of job {}", job);
  return files;
}

// Works in two passes: first over the paths that differ from the commit now, then over recorded
// paths that no longer do. It returns at the first change that counts, so never_loaded_changed is
// a full list only when the result is nullopt.
std::optional<std::string> unexcludable_change(const std::filesystem::path& repo_root, const std::string& commit,
                                               const std::unordered_set<std::string>& module_paths,
                                               const BaselineFiles& known) {
  std::optional<std::vector<std::string>> changed = changed_paths_since(repo_root, commit);
  if (!changed) {
    std::string why = fmt::format("Baseline commit {} is not in the local repository", commit);
    log::warn(kChangedFilesLog, "{}", why);
    return why;
  }
  // No process the engine followed imported it when the baseline ran, and nothing that changed
  // can import it without being a module of the graphs itself; pytest finds a conftest.py by
  // its place. A process the engine did not follow may have: the caller hears of it.
  auto never_loaded = [&](const std::string& p) {
    return known.never_loaded.contains(p) && p.ends_with(".py") &&
           std::filesystem::path(p).filename() != "conftest.py";
  };
  auto never_loaded_changed = [&](const std::string& p) {
    log::debug(kChangedFilesLog, "Changed file never loaded in baseline: {}", p);
    if (known.never_loaded_changed != nullptr) known.never_loaded_changed->push_back(p);
  };
  for (const std::string& p : *changed) {
    if (module_paths.contains(p)) continue;
    if (known.recorded != nullptr) {
      auto it = known.recorded->find(p);
      // A nullopt id equals no recorded id, so a file that has become a link counts as changed. A
      // file deleted both then and now has empty text on both sides and is no change.
      if (it != known.recorded->end() && worktree_content_id(repo_root, p) == it->second) {
        log::debug(kChangedFilesLog, "Changed file as it was when the baseline ran: {}", p);
        continue;
      }
    }
    if (never_loaded(p)) {
      never_loaded_changed(p);
      continue;
    }
    return fmt::format("File changed since baseline: {}", p);
  }
  if (known.recorded == nullptr) return std::nullopt;
  // A file that differed from the commit when the baseline ran and is back as the commit has
  // it (or gone, when untracked) changed since then all the same.
  const std::unordered_set<std::string> listed(changed->begin(), changed->end());
  for (const auto& [p, id] : *known.recorded) {
    // Listed paths were judged in the first pass; skipping them also keeps a path from being
    // reported to the caller twice.
    if (listed.contains(p) || module_paths.contains(p)) continue;
    // An untracked file that has since been ignored by Git is no longer listed, but with the same
    // content it is still no change.
    if (worktree_content_id(repo_root, p) == id) continue;
    if (!never_loaded(p)) return fmt::format("File changed since baseline: {}", p);
    never_loaded_changed(p);
  }
  return std::nullopt;
}

}  // namespace vorn::run
