// The selector's sources of baselines against the stand-in daemon: job rows in its database,
// stored graphs in its key-value service. Forced references ("0312.4", "j5"), a rerun whose
// baseline is gone, the own branch, and post-merge branches along the ancestry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "env/git_worktree.h"
#include "env_fixture.h"
#include "net_fixture.h"
#include "selector_fixture.h"

// libgit2 1.5 built with PCRE2 leaks a match block each time `git_remote_lookup` searches the
// configuration (url.*.insteadOf) and finds nothing (the ancestry cases open real checkouts
// with an origin); it is the library's, not ours. One definition for the whole test program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpcre2-8.so\n";
}

namespace vorn::run {
namespace {

using namespace testing;
using namespace std::chrono;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kProfile = "host/live/repo#1";

struct DaemonWorld {
  env::testing::StandIn daemon;
  env::RoleConfig role = [this] {
    env::RoleConfig rc = env::testing::collector_role(daemon.db_url());
    rc.env.kv_addr = "127.0.0.1:" + std::to_string(daemon.kv_port);
    rc.env.insecure = true;
    return rc;
  }();
  api::ChClientSync ch = api::ChClientSync::create(role);
  std::unique_ptr<kv::KvProvider> kv = kv::connect(role);

  // A job row of `branch`; with `stored`, its run's graph is in the key-value service too.
  db::JobStatus job(std::string branch, sys_days date, uint64_t serial, std::string git_hash = "unknown",
                    uint64_t num_ok = 1, const ProgramSpec* stored = nullptr,
                    std::string_view profile = kProfile) {
    db::JobStatus j;
    j.id = Uuid::new_v4();
    j.date = date;
    j.serial = serial;
    j.start_time = UtcTime(date.time_since_epoch()) + hours(1) + minutes(serial);
    j.profile_uri = std::string(profile);
    j.branch = std::move(branch);
    j.git_hash = std::move(git_hash);
    j.num_ok = num_ok;
    j.result = 1;
    j.trigger = "ci";
    ch.inner().insert("job_status", std::span<const db::JobStatus>(&j, 1));
    if (stored != nullptr) put_baseline(*kv, j.id, stored_program(*stored, j.to_job_ref()));
    return j;
  }
};

constexpr sys_days kToday = 2026y / 6 / 1;

db::JobStatus running_job(std::string branch) {
  db::JobStatus j;
  j.id = Uuid::new_v4();
  j.profile_uri = std::string(kProfile);
  j.branch = std::move(branch);
  j.trigger = "ci";
  return j;
}

SelectSettings fixed_clock() {
  SelectSettings s;
  s.now = [] { return UtcTime(kToday.time_since_epoch()) + hours(12); };
  return s;
}

TEST(LoadBaselines, ForcedReferences) {
  DaemonWorld d;
  const ProgramSpec program;
  const db::JobStatus march = d.job("other", 2026y / 3 / 12, 4, "unknown", 1, &program);
  const db::JobStatus today = d.job("other", kToday, 5, "unknown", 1, &program);
  d.job("feature", kToday, 6, "unknown", 1, &program);  // the own branch: not consulted

  SelectSettings settings = fixed_clock();
  settings.forced_refs = {"0312.4", "j5"};
  settings.master.add_postmerge_branch("other");
  SelectLang lang(program, d.role);
  TestSelector sel(graph_serde::StableAlloc::create(), settings);
  db::JobStatus row = running_job("feature");
  sel.load_baselines(lang, row);
  EXPECT_EQ(row.master_baseline_id, march.id);
  EXPECT_EQ(row.branch_baseline_id, today.id);
  ASSERT_TRUE(sel.target_baseline && sel.branch_baseline);
  EXPECT_EQ(sel.target_baseline->job->pretty_id, "j0312.4");
  EXPECT_EQ(sel.branch_baseline->job->pretty_id, "j0601.5");
  EXPECT_EQ(sel.baselines.size(), 2u);
  EXPECT_EQ(marks(sel, test_id(0)), "b2 r0");

  // A reference that names no job fails the whole load, after earlier ones loaded.
  settings.forced_refs = {"j5", "0312.9"};
  TestSelector failing(graph_serde::StableAlloc::create(), settings);
  try {
    failing.load_baselines(lang, row);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), StartsWith("Failed to load forced baseline job '0312.9': ")) << e.message();
  }
  EXPECT_EQ(failing.baselines.size(), 1u);
}

TEST(LoadBaselines, RerunFallbackOwnBranchAndPostMerge) {
  DaemonWorld d;
  ProgramSpec program;
  const std::string quoted = "rel'x\\y";
  const db::JobStatus own = d.job("feature", kToday, 1, "unknown", 1, &program);
  // Two rows for the commit on main: the better one has no stored graph.
  const db::JobStatus main_best = d.job("main", kToday, 2, "c0", 9);
  const db::JobStatus main_next = d.job("main", kToday, 3, "c0", 5, &program);
  // No row for the commit on the quoted branch: its best baseline is looked up instead.
  const db::JobStatus quoted_best = d.job(quoted, kToday, 4, "elsewhere", 1, &program);
  d.job("release/*", kToday, 7, "c0", 1, &program);  // a glob pattern: never searched

  SelectSettings settings = fixed_clock();
  settings.rerun = job_ref("j0101.1", "feature");  // its graph was never stored
  settings.commit = "c0";
  for (const char* b : {"feature", "main", "release/*", "rel'x\\y"}) settings.master.add_postmerge_branch(b);
  SelectLang lang(program, d.role);
  TestSelector sel(graph_serde::StableAlloc::create(), settings);
  db::JobStatus row = running_job("feature");
  log::CaptureSink logs;
  sel.load_baselines(lang, row);

  EXPECT_EQ(row.trigger, "ci:rerun-fallback");
  EXPECT_EQ(row.branch_baseline_id, own.id);
  EXPECT_EQ(row.master_baseline_id, main_next.id);
  EXPECT_EQ(sel.baselines.size(), 3u);  // own, main_next, quoted_best
  EXPECT_EQ(marks(sel, test_id(0)), "b3 r0");
  const auto warnings = logs.messages(log::Level::Warning);
  EXPECT_THAT(warnings, Contains(StartsWith("Rerun of job j0101.1 without a saved baseline (loading program from KV "
                                            "store: Item not found in KV server); falling back to branch baselines")));
  EXPECT_THAT(warnings, Contains(StartsWith(fmt::format("Cannot load baseline job {} for commit c0: ", main_best.id))));
  const auto infos = logs.messages(log::Level::Info);
  for (const db::JobStatus* j : {&main_best, &main_next})
    EXPECT_THAT(infos, Contains(fmt::format("Found baseline job {} for commit c0 on post-merge branch main", j->id)));
  (void)quoted_best;
}

// Without any baseline nothing is known and nothing is excluded; a failed branch lookup is
// logged and leaves the slot empty.
TEST(LoadBaselines, NoBaselineAnywhere) {
  DaemonWorld d;
  SelectSettings settings = fixed_clock();
  settings.master.add_postmerge_branch("main");
  SelectLang lang({}, d.role);
  TestSelector sel(graph_serde::StableAlloc::create(), settings);
  db::JobStatus row = running_job("feature");
  log::CaptureSink logs;
  sel.load_baselines(lang, row);
  EXPECT_FALSE(sel.target_baseline || sel.branch_baseline);
  EXPECT_TRUE(sel.registry.tests.empty());
  EXPECT_FALSE(sel.load_plan.collect_filter);
  EXPECT_THAT(logs.messages(log::Level::Info), Contains("No baseline found in branch feature"));
  EXPECT_THAT(logs.messages(log::Level::Info), Contains("No baseline found in branch main"));
}

// A new branch (no job of its own, no post-merge job on its history) selects against the job
// of its nearest ancestor commit, whatever branch ran it; with none, the run says why.
struct AncestryCase {
  const char* name;
  // Jobs: (branch, commit index in the history below or -1 for an unrelated commit, profile).
  std::vector<std::tuple<std::string, int, std::string>> jobs;
  int expect_commit;        // index of the commit whose job becomes the baseline; -1: none
  const char* expect_why;   // with none: the start of the reason
};

TEST(LoadBaselines, NearestAncestorJobOfAnyBranchElseWhyNone) {
  const std::string other_profile = "host/other/repo#1";
  const std::vector<AncestryCase> cases = {
      {"parent on a feature branch", {{"feature1", 1, std::string(kProfile)}, {"x", 0, std::string(kProfile)}}, 1, ""},
      {"only the root has one", {{"x", 0, std::string(kProfile)}}, 0, ""},
      {"merge base with main, nothing nearer", {{"main", 0, std::string(kProfile)}}, 0, ""},
      {"no job of the project", {}, -1, "no baseline: no stored job of project `host/live/repo#1` yet"},
      {"jobs elsewhere only", {{"other", -1, std::string(kProfile)}}, -1,
       "no baseline: no stored job of branch `feature2` nor of any of its 3 newest commits (the newest job of this "
       "project is of branch `other`)"},
      {"another origin's jobs", {{"main", 1, other_profile}}, -1,
       "no baseline: the jobs of this history were stored for project `host/other/repo#1`"},
  };
  for (const AncestryCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorld d;
    env::testing::TempDir tmp;
    env::testing::GitCli cli{tmp.path() / "home"};
    const auto repo = tmp.path() / "repo";
    cli.init(repo, "https://host/live/repo.git");
    std::vector<std::string> commits;
    commits.push_back(cli.commit(repo, "a.py", "0\n"));
    cli.git(repo, "checkout -q -b feature1");
    commits.push_back(cli.commit(repo, "a.py", "1\n"));
    cli.git(repo, "checkout -q -b feature2");
    commits.push_back(cli.commit(repo, "a.py", "2\n"));

    ProgramSpec program;
    std::vector<db::JobStatus> rows;
    uint64_t serial = 1;
    for (const auto& [branch, index, profile] : c.jobs)
      rows.push_back(d.job(branch, kToday, serial++, index < 0 ? "0123456789" : commits[static_cast<size_t>(index)], 1,
                           &program, profile));

    SelectSettings settings = fixed_clock();
    env::CiMeta ci;
    settings.worktree = env::GitWorktree::create(repo, ci);
    ASSERT_TRUE(settings.worktree);
    settings.commit = commits.back();
    settings.master.add_postmerge_branch(settings.worktree->default_branch);  // "main", from the local branch
    SelectLang lang(program, d.role);
    TestSelector sel(graph_serde::StableAlloc::create(), settings);
    db::JobStatus row = running_job("feature2");
    sel.load_baselines(lang, row);
    if (c.expect_commit >= 0) {
      ASSERT_TRUE(sel.target_baseline);
      EXPECT_EQ(sel.target_baseline->job->git_hash, commits[static_cast<size_t>(c.expect_commit)]);
      EXPECT_EQ(sel.baselines.size(), 1u);
      EXPECT_EQ(sel.no_baseline_why, "");
    } else {
      EXPECT_FALSE(sel.target_baseline || sel.branch_baseline);
      EXPECT_THAT(sel.no_baseline_why, StartsWith(c.expect_why));
    }
  }
}

}  // namespace
}  // namespace vorn::run
