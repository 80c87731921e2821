/*
 * Gathers a checkout's facts by climbing from a start directory to the folder holding `.git` and
 * asking libgit2 about the repository there. The queries open the repository anew by path and
 * release it before returning, so a GitWorktree holds only a path and text. The project URI
 * decides whether there is a worktree at all; the other facts fall back to empty text or
 * "unknown". Ancestry and merge base are read later, from the stored root, and see the repository
 * as it is by then.
 */
#include "env/git_worktree.h"

#include <array>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "env/home.h"
#include "env/git_handles.h"
#include "lpath/normalize_uri.h"

namespace vorn::env {

namespace {

constexpr std::string_view kGitWorktreeLog = "git_worktree";

// Copies the text, which belongs to the libgit2 object it came from; null and invalid UTF-8 both
// count as absent.
std::optional<std::string> utf8_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string text(s);
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

// Climbs until an entry called `.git` exists; a plain file counts too, as linked worktrees and
// submodules have one. The filesystem root is its own parent, which ends the climb, and `dir`
// itself is returned when nothing was found.
std::filesystem::path find_root(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::path p = dir;; p = p.parent_path()) {
    if (std::filesystem::exists(p / ".git", ec)) return p;
    if (p == p.parent_path() || p.empty()) break;
  }
  return dir;
}

// A repository named by CI is taken as it stands, before any repository is opened; only the origin
// URL is normalised.
std::optional<std::string> extract_project_uri(const std::filesystem::path& root, const CiMeta& ci) {
  if (!ci.repository.empty()) return ci.repository;
  auto repo = git::open_repository(root.native());
  if (!repo) return std::nullopt;
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo->get(), "origin") != 0) return std::nullopt;
  git::Remote remote(raw);
  std::optional<std::string> url = utf8_text(git_remote_url(remote.get()));
  if (!url) return std::nullopt;
  return lpath::normalize_dir_uri(*url);
}

// The committer's e-mail of HEAD's commit, else the "user.email" setting, else empty.
std::string extract_user_email(const std::filesystem::path& root) {
  auto repo = git::open_repository(root.native());
  if (!repo) return {};
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo->get()) == 0) {
    git::Reference head(head_raw);
    git_object* obj_raw = nullptr;
    if (git_reference_peel(&obj_raw, head.get(), GIT_OBJECT_COMMIT) == 0) {
      git::Object obj(obj_raw);
      const git_signature* committer = git_commit_committer(reinterpret_cast<git_commit*>(obj.get()));
      if (committer != nullptr) {
        // An address that is not valid UTF-8 falls through to the setting, while an empty but
        // valid one is returned here.
        if (auto email = utf8_text(committer->email)) return *email;
      }
    }
  }
  git_config* cfg_raw = nullptr;
  if (git_repository_config(&cfg_raw, repo->get()) != 0) return {};
  git::Config cfg(cfg_raw);
  git_buf buf = GIT_BUF_INIT;
  std::string email;
  if (git_config_get_string_buf(&buf, cfg.get(), "user.email") == 0) {
    std::string text(buf.ptr, buf.size);
    if (utf8_valid(text)) email = std::move(text);
  }
  // The buffer's memory is libgit2's to free, whether or not the lookup succeeded; the text was
  // copied above.
  git_buf_dispose(&buf);
  return email;
}

std::string extract_commit_hash(const std::filesystem::path& root) {
  auto repo = git::open_repository(root.native());
  if (!repo) return "unknown";
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo->get()) != 0) return "unknown";
  git::Reference head(head_raw);
  const git_oid* oid = git_reference_target(head.get());
  return oid == nullptr ? "unknown" : git::oid_hex(*oid);
}

bool has_reference(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return false;
  git_reference_free(raw);
  return true;
}

// The origin's HEAD when the clone recorded it; else, as a fresh `git init` + `git remote add`
// or a CI checkout leaves things, the first of "main" and "master" that the origin or the
// repository itself has.
std::string extract_default_branch(const std::filesystem::path& root) {
  auto repo = git::open_repository(root.native());
  if (!repo) return {};
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo->get(), "refs/remotes/origin/HEAD") == 0) {
    git::Reference ref(raw);
    // A recorded HEAD that is not symbolic names no branch: the answer is then empty, without
    // trying "main" or "master".
    if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC) return {};
    std::optional<std::string> target = utf8_text(git_reference_symbolic_target(ref.get()));
    return target ? std::string(strip_branch_prefixes(*target)) : std::string();
  }
  // The prefix is the outer loop, so the origin's "master" wins over a local "main".
  for (const char* prefix : {"refs/remotes/origin/", "refs/heads/"})
    for (const char* name : {"main", "master"})
      if (has_reference(repo->get(), std::string(prefix) + name)) return name;
  return {};
}

}  // namespace

std::optional<GitWorktree> GitWorktree::create(const std::filesystem::path& start_dir, const CiMeta& ci) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(start_dir, ec);
  if (ec) dir = start_dir;
  GitWorktree wt;
  wt.root = find_root(dir);
  std::optional<std::string> uri = extract_project_uri(wt.root, ci);
  if (!uri) {
    // Asked for by several steps of one run: said once per folder.
    static std::mutex told_lock;
    static std::set<std::filesystem::path> told;
    bool first = false;
    {
      std::lock_guard<std::mutex> g(told_lock);
      first = told.insert(wt.root).second;
    }
    log::log(first ? log::Level::Warning : log::Level::Debug, kGitWorktreeLog,
             "Cannot identify project URI at {}: no origin remote URL", utf8_lossy(wt.root.native()));
    return std::nullopt;
  }
  wt.project_uri = std::move(*uri);
  // Each of these opens the repository for itself and fails on its own, so one missing fact does
  // not cost the others.
  wt.user_email = extract_user_email(wt.root);
  wt.branch = extract_branch(wt.root);
  wt.commit_hash = extract_commit_hash(wt.root);
  wt.default_branch = extract_default_branch(wt.root);
  return wt;
}

std::string GitWorktree::extract_branch(const std::filesystem::path& root) {
  auto repo = git::open_repository(root.native());
  if (!repo) return {};
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo->get()) != 0) return {};
  git::Reference head(raw);
  // A detached HEAD comes back as a reference named HEAD, whose shorthand must not pass for a
  // branch name.
  if (git_reference_is_branch(head.get()) == 0) return {};
  return utf8_text(git_reference_shorthand(head.get())).value_or(std::string());
}

std::vector<std::string> GitWorktree::list_ancestry(size_t n) const {
  std::vector<std::string> ids;
  auto repo = git::open_repository(root.native());
  if (!repo) return ids;
  // libgit2 checks a commit-graph file's SHA-1 over the whole file when a walk first uses
  // it (about 50 ms for 200,000 commits), on every fresh open; a walk of a few commits
  // gains nothing from it.
  git_odb* odb = nullptr;
  // This is a counted reference to the database the repository itself uses, so the setting reaches
  // the walk below and freeing it leaves the repository's own in place. A failure here costs only
  // time.
  if (git_repository_odb(&odb, repo->get()) == 0) {
    git_odb_set_commit_graph(odb, nullptr);
    git_odb_free(odb);
  }
  git_revwalk* raw = nullptr;
  int rc = git_revwalk_new(&raw, repo->get());
  git::Revwalk walk(raw);
  // Unsorted on purpose: see the header.
  if (rc == 0) rc = git_revwalk_sorting(walk.get(), GIT_SORT_NONE);
  if (rc == 0) rc = git_revwalk_push_head(walk.get());
  if (rc != 0) {
    log::warn(kGitWorktreeLog, "Cannot walk git history at {}: {}", utf8_lossy(root.native()), git::last_error_text());
    return ids;
  }
  git_oid oid;
  while (ids.size() < n && git_revwalk_next(&oid, walk.get()) == 0) ids.push_back(git::oid_hex(oid));
  return ids;
}

std::optional<std::string> GitWorktree::merge_base_with(const std::string& branch) const {
  if (branch.empty()) return std::nullopt;
  auto repo = git::open_repository(root.native());
  if (!repo) return std::nullopt;
  git_oid head;
  if (git_reference_name_to_id(&head, repo->get(), "HEAD") != 0) return std::nullopt;
  for (const char* prefix : {"refs/remotes/origin/", "refs/heads/"}) {
    git_oid tip;
    if (git_reference_name_to_id(&tip, repo->get(), (prefix + branch).c_str()) != 0) continue;
    git_oid base;
    // The first copy of the branch found settles the answer: if it shares no history with HEAD,
    // the local copy is not tried.
    if (git_merge_base(&base, repo->get(), &head, &tip) != 0) return std::nullopt;
    return git::oid_hex(base);
  }
  return std::nullopt;
}

// Prefixes out of order take more than one round: "refs/remotes/origin/heads/x" becomes "heads/x"
// in the first and "x" in the second, and the third removes nothing and ends the loop.
std::string_view strip_branch_prefixes(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kPrefixes = {"refs/", "heads/", "remotes/", "origin/", "upstream/"};
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view p : kPrefixes) {
      if (name.starts_with(p)) {
        name.remove_prefix(p.size());
        removed = true;
      }
    }
  }
  return name;
}

std::string read_branch_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> v = env_var(name);
    // Copied because the view points into `v`, which ends here. A value of prefixes alone, such as
    // "refs/heads/", yields empty text, and later names are not read.
    if (v && !v->empty()) return std::string(strip_branch_prefixes(*v));
  }
  return {};
}

}  // namespace vorn::env
