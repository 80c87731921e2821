// Git facts of real repositories made by the git CLI.
#include "env/git_worktree.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "env/git_init.h"
#include "env_fixture.h"

// libgit2 1.5 built with PCRE2 leaks a match block each time `git_remote_lookup` searches the
// configuration (url.*.insteadOf) and finds nothing; it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpcre2-8.so\n";
}

namespace vorn::env {
namespace {

using testing::GitCli;
using testing::TempDir;

class GitWorktreeTest : public ::testing::Test {
 protected:
  std::optional<GitWorktree> open(const std::filesystem::path& dir, std::string ci_repository = "") {
    CiMeta ci;
    ci.repository = std::move(ci_repository);
    return GitWorktree::create(dir, ci);
  }
  std::string rev_list(const std::filesystem::path& repo, const std::string& args) { return cli.git(repo, "rev-list " + args); }

  TempDir tmp;
  GitCli cli{tmp.path() / "home"};
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(GitWorktreeTest, FactsOfACheckout) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://ci-token:secret@Forge.Example/team/app.git");
  cli.commit(repo, "a.py", "a = 1\n");
  const std::string head = cli.commit(repo, "b.py", "b = 1\n");
  cli.git(repo, "checkout -q -b feature/x");
  cli.git(repo, "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  std::filesystem::create_directories(repo / "src/pkg");

  std::optional<GitWorktree> wt = open(repo / "src/pkg");
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->root, repo);
  EXPECT_EQ(wt->project_uri, "forge.example/team/app");  // no scheme, token or ".git"
  EXPECT_EQ(wt->branch, "feature/x");
  EXPECT_EQ(wt->user_email, "c@example.com");  // HEAD's committer
  EXPECT_EQ(wt->commit_hash, head);
  EXPECT_EQ(wt->default_branch, "main");
  EXPECT_EQ(GitWorktree::extract_branch(repo), "feature/x");

  // Without refs/remotes/origin/HEAD (`git init` + `git remote add`, many CI checkouts) the
  // local "main" stands in.
  cli.git(repo, "symbolic-ref --delete refs/remotes/origin/HEAD");
  EXPECT_EQ(open(repo)->default_branch, "main");

  // A CI repository wins over the origin URL, verbatim.
  EXPECT_EQ(open(repo, "Some/Repo")->project_uri, "Some/Repo");
}

// libgit2 started on a thread of its own while this one opens a repository (each test runs in
// a process of its own, so the start is this test's), then a fork once the scope ended.
TEST_F(GitWorktreeTest, LibraryStartedAheadServesEveryThread) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge.example/team/app.git");
  cli.commit(repo, "a.py", "a = 1\n");
  {
    git::StartAhead start;
    std::optional<GitWorktree> wt = open(repo);
    ASSERT_TRUE(wt);
    EXPECT_EQ(wt->project_uri, "forge.example/team/app");
  }
  git::StartAhead again;  // started already: no thread
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(open(repo) ? 0 : 1);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(GitWorktreeTest, ScpOriginDetachedHeadAndLinkedWorktree) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "git@forge.example:team/app.git");
  const std::string first = cli.commit(repo, "a.py", "1\n");
  const std::string second = cli.commit(repo, "a.py", "2\n");

  cli.git(repo, "checkout -q --detach " + first);
  std::optional<GitWorktree> wt = open(repo);
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->project_uri, "forge.example/team/app");
  EXPECT_EQ(wt->branch, "");
  EXPECT_EQ(wt->commit_hash, first);

  // A linked worktree has a `.git` file; it shares the origin.
  cli.git(repo, fmt::format("worktree add -q -b side '{}' {}", (tmp.path() / "linked").string(), second));
  ASSERT_TRUE(std::filesystem::is_regular_file(tmp.path() / "linked/.git"));
  std::filesystem::create_directories(tmp.path() / "linked/deep/er");
  std::optional<GitWorktree> linked = open(tmp.path() / "linked/deep/er");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->root, tmp.path() / "linked");
  EXPECT_EQ(linked->branch, "side");
  EXPECT_EQ(linked->commit_hash, second);
  EXPECT_EQ(linked->project_uri, "forge.example/team/app");
}

// Which branch stands for the default one, and where a branch's history meets it.
TEST_F(GitWorktreeTest, DefaultBranchFallbacksAndMergeBase) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge.example/team/app.git");
  const std::string base = cli.commit(repo, "a.py", "1\n");
  cli.git(repo, "branch -m main trunk");
  EXPECT_EQ(open(repo)->default_branch, "");  // neither main nor master anywhere
  EXPECT_FALSE(open(repo)->merge_base_with("main"));

  cli.git(repo, "checkout -q -b feature");
  cli.commit(repo, "b.py", "1\n");
  cli.git(repo, "update-ref refs/remotes/origin/master " + base);
  EXPECT_EQ(open(repo)->default_branch, "master");  // the origin's copy is enough
  EXPECT_EQ(open(repo)->merge_base_with("master"), base);

  cli.git(repo, "branch main trunk");
  EXPECT_EQ(open(repo)->default_branch, "master");  // the origin's before the local ones
  cli.git(repo, "update-ref -d refs/remotes/origin/master");
  EXPECT_EQ(open(repo)->default_branch, "main");
  EXPECT_EQ(open(repo)->merge_base_with("main"), base);
  EXPECT_FALSE(open(repo)->merge_base_with(""));
}

TEST_F(GitWorktreeTest, UnbornHeadTakesTheConfiguredEmail) {
  const auto repo = tmp.path() / "fresh";
  cli.init(repo, "https://forge.example/team/fresh");
  cli.git(repo, "config user.email u@example.com");
  std::optional<GitWorktree> wt = open(repo);
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->commit_hash, "unknown");
  EXPECT_EQ(wt->branch, "");
  EXPECT_EQ(wt->user_email, "u@example.com");
  EXPECT_TRUE(wt->list_ancestry(3).empty());
}

TEST_F(GitWorktreeTest, NoProjectUriMeansNoWorktree) {
  const auto plain = tmp.path() / "plain";
  std::filesystem::create_directories(plain);
  {
    log::CaptureSink logs;
    EXPECT_FALSE(open(plain));
    EXPECT_FALSE(open(plain));  // asked again in the same run: said once
    EXPECT_EQ(logs.messages(log::Level::Warning),
              std::vector<std::string>{fmt::format("Cannot identify project URI at {}: no origin remote URL", plain.string())});
  }
  // A CI repository is enough, even outside Git.
  std::optional<GitWorktree> wt = open(plain, "forge.example/team/app");
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->root, plain);
  EXPECT_EQ(wt->branch, "");
  EXPECT_EQ(wt->user_email, "");
  EXPECT_EQ(wt->default_branch, "");
  EXPECT_EQ(wt->commit_hash, "unknown");

  const auto no_origin = tmp.path() / "no-origin";
  cli.init(no_origin);
  cli.commit(no_origin, "a", "a");
  EXPECT_FALSE(open(no_origin));
}

// libgit2's ownership check stays on: a repository owned by another user is not opened.
TEST_F(GitWorktreeTest, RepositoryOfAnotherOwnerIsNotOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the repository to another user";
  const auto repo = tmp.path() / "theirs";
  cli.init(repo, "https://forge.example/team/theirs");
  cli.commit(repo, "a", "a");
  testing::run(fmt::format("chown -R 65534:65534 '{}'", repo.string()));
  EXPECT_FALSE(open(repo));
}

TEST_F(GitWorktreeTest, AncestryCounts) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge.example/team/app");
  cli.commit(repo, "a", "1");
  cli.commit(repo, "a", "2");
  cli.commit(repo, "a", "3");
  std::optional<GitWorktree> wt = open(repo);
  ASSERT_TRUE(wt);
  EXPECT_TRUE(wt->list_ancestry(0).empty());
  EXPECT_EQ(wt->list_ancestry(5), lines(rev_list(repo, "HEAD")));
  EXPECT_EQ(wt->list_ancestry(2).size(), 2u);
}

// Two branches whose commits interleave in time, merged: the ids come in
// `git rev-list --date-order` order for every count.
TEST_F(GitWorktreeTest, AncestryFollowsDateOrderAcrossAMerge) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge.example/team/app");
  cli.commit(repo, "base", "0");
  cli.git(repo, "branch side");
  for (int i = 0; i < 4; ++i) {
    cli.git(repo, "checkout -q main");
    cli.commit(repo, "main.txt", std::to_string(i));
    cli.git(repo, "checkout -q side");
    cli.commit(repo, "side.txt", std::to_string(i));
  }
  cli.git(repo, "checkout -q main");
  cli.git(repo, "merge -q --no-edit side");
  cli.tick();
  cli.commit(repo, "after", "x");

  std::optional<GitWorktree> wt = open(repo);
  ASSERT_TRUE(wt);
  const std::vector<std::string> all = lines(rev_list(repo, "--date-order HEAD"));
  ASSERT_EQ(all.size(), 11u);
  for (size_t n = 1; n <= all.size() + 1; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(wt->list_ancestry(n), lines(rev_list(repo, fmt::format("--date-order -n {} HEAD", n))));
  }
}

}  // namespace
}  // namespace vorn::env
