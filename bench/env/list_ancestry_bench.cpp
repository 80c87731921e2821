// The recent history of HEAD (`GitWorktree::list_ancestry(10)`) on a 200,000-commit
// history, with and without a commit-graph file, against `git rev-list -n 10 HEAD` run as
// a process on the same repository in the same run.
//
// Counters:
//   ratio_vs_git   mean time of one list_ancestry call over the mean time of one
//                  `git rev-list -n 10 HEAD` process (start to exit), measured right after
//   git_ms         that process's mean time
// BM_ListAncestry_TopoSort is libgit2's topological walk for contrast: it reads the whole
// history before it yields the first id.
//
// The repository is made once per run with `git fast-import` in a temporary directory
// (about 10 s) and removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "env/git_handles.h"
#include "env/git_worktree.h"

extern char** environ;

namespace {

constexpr int kCommits = 200000;

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

struct Repos {
  std::filesystem::path base;
  std::filesystem::path plain;  // no commit-graph file
  std::filesystem::path graph;  // with one

  Repos() {
    char tmpl[] = "/tmp/vorn-bench-ancestry-XXXXXX";
    base = ::mkdtemp(tmpl);
    plain = base / "plain";
    graph = base / "graph";
    const std::string git = fmt::format("HOME='{}' GIT_CONFIG_NOSYSTEM=1 git", base.string());
    if (run_shell(fmt::format("{} init -q -b main '{}'", git, plain.string())) != 0) std::abort();
    FILE* in = ::popen(fmt::format("cd '{}' && {} fast-import --quiet", plain.string(), git).c_str(), "w");
    if (in == nullptr) std::abort();
    for (int i = 1; i <= kCommits; ++i) {
      const std::string msg = fmt::format("c{}", i);
      fmt::print(in, "commit refs/heads/main\nmark :{}\ncommitter t <t@example.com> {} +0000\ndata {}\n{}\n", i,
                 1600000000 + i, msg.size(), msg);
      if (i > 1) fmt::print(in, "from :{}\n", i - 1);
      fmt::print(in, "M 100644 inline f\ndata {}\n{}\n\n", msg.size(), msg);
    }
    if (::pclose(in) != 0) std::abort();
    if (run_shell(fmt::format("cp -a '{}' '{}' && cd '{}' && {} commit-graph write --reachable 2>/dev/null",
                              plain.string(), graph.string(), graph.string(), git)) != 0)
      std::abort();
  }
  ~Repos() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

const Repos& repos() {
  static Repos r;
  return r;
}

// One `git rev-list -n 10 HEAD` process, output discarded; seconds from spawn to exit.
double git_rev_list_seconds(const std::filesystem::path& repo) {
  const std::string dir = fmt::format("--git-dir={}/.git", repo.string());
  const char* argv[] = {"git", dir.c_str(), "rev-list", "-n", "10", "HEAD", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(end - start).count();
}

void ancestry(benchmark::State& state, bool with_graph) {
  vorn::env::GitWorktree wt;
  wt.root = with_graph ? repos().graph : repos().plain;
  const auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    auto ids = wt.list_ancestry(10);
    if (ids.size() != 10) state.SkipWithError("short history");
    benchmark::DoNotOptimize(ids);
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  double git = 0;
  constexpr int kGitRuns = 30;
  for (int i = 0; i < kGitRuns; ++i) git += git_rev_list_seconds(wt.root);
  git /= kGitRuns;
  state.counters["git_ms"] = git * 1e3;
  state.counters["ratio_vs_git"] = ours / git;
}

void BM_ListAncestry_NoCommitGraph(benchmark::State& state) { ancestry(state, false); }
void BM_ListAncestry_CommitGraph(benchmark::State& state) { ancestry(state, true); }

void BM_GitRevList_NoCommitGraph(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(git_rev_list_seconds(repos().plain));
}
void BM_GitRevList_CommitGraph(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(git_rev_list_seconds(repos().graph));
}

void BM_ListAncestry_TopoSort(benchmark::State& state) {
  using namespace vorn::env;
  git::ensure_init();
  for (auto _ : state) {
    auto repo = git::open_repository(repos().plain.string());
    git_revwalk* raw = nullptr;
    git_revwalk_new(&raw, repo->get());
    git::Revwalk walk(raw);
    git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL);
    git_revwalk_push_head(walk.get());
    git_oid oid;
    for (int i = 0; i < 10 && git_revwalk_next(&oid, walk.get()) == 0; ++i) benchmark::DoNotOptimize(oid);
  }
}

BENCHMARK(BM_ListAncestry_NoCommitGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRevList_NoCommitGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAncestry_CommitGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRevList_CommitGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAncestry_TopoSort)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
