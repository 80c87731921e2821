// Selection safety on small real projects with a Git history, through the engine. The Python
// side (projects/history.py) builds each history with the git CLI and runs pytest at every
// commit under the tracing stand-in; this driver then replays the history as jobs would:
// at each commit the Python session analyses the checkout, the selector loads the previous
// job's stored graph through the stand-in daemon and selects, only the selected tests' traces
// enter the live graph, the skipped ones' coverage is copied from the baseline, and the graph
// is saved with a job row as the next commit's baseline.
//
// The gate: a test left out reuses its previous result, so it must neither have flipped nor
// observed anything different (the project lines it ran, their text, the files it opened).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "history_driver.h"

namespace vorn::run::testing {
namespace {

class SelectionHistory : public ::testing::TestWithParam<const char*> {};

TEST_P(SelectionHistory, EveryAffectedTestIsSelected) {
  History h(GetParam());
  ASSERT_TRUE(h.built()) << h.python_output();
  HistoryDriver driver(h);
  const std::vector<CommitOutcome> outcomes = driver.run_straight();
  ASSERT_EQ(outcomes.size(), h.commits().size());
  for (const CommitOutcome& o : outcomes) {
    for (const std::string& miss : o.misses) ADD_FAILURE() << miss;
    std::printf("%s\n", o.summary().c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Projects, SelectionHistory, ::testing::Values("shapes", "plugins", "webapp"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// The job's misses, after its line (selection and precision) is printed.
std::vector<std::string> misses(const JobResult& r) {
  std::printf("%s (baselines:%s)\n", r.outcome.summary().c_str(),
              fmt::format(" {}", fmt::join(r.baselines, " ")).c_str());
  return r.outcome.misses;
}

// Baselines from every source a job may take them from, each with a commit that flips a
// test, on the plugin project's history (0 base, 1 flips test_run[alpha], 2 test_read,
// 3 test_first_line, 4 test_enabled, 5 test_three; tests/sub holds test_env only). One
// test: the history is built once.
TEST(SelectionScenarios, EveryBaselineSource) {
  History h("plugins");
  ASSERT_TRUE(h.built()) << h.python_output();
  HistoryDriver d(h);
  const std::string alpha = "tests/test_plugins.py::test_run[alpha]";
  auto staged_all = [](const JobResult& r) { return r.outcome.selected == r.outcome.tests; };

  {
    SCOPED_TRACE("a baseline of the target branch, found along the ancestry (post-merge)");
    d.profile = "host/history/postmerge#1";
    const JobResult main = d.run(Job{0, "main"});
    Job feature{1, "feature"};
    feature.postmerge = {"main"};
    const JobResult r = d.run(feature);
    EXPECT_EQ(r.row.master_baseline_id, main.row.id);
    EXPECT_EQ(r.baselines, std::vector<std::string>{main.row.pretty()});
    EXPECT_THAT(misses(r), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("a baseline of the same branch that is no ancestor (force-push)");
    d.profile = "host/history/forcepush#1";
    const JobResult later = d.run(Job{3});
    const JobResult r = d.run(Job{1});
    EXPECT_EQ(r.row.branch_baseline_id, later.row.id);
    EXPECT_THAT(misses(r), ::testing::IsEmpty());
    EXPECT_GE(r.outcome.affected, 2u) << "test_read and test_first_line flip back";
  }
  {
    SCOPED_TRACE("a failed baseline, one test NOT_SET in its graph");
    d.profile = "host/history/failed#1";
    d.run(Job{0});
    Job broken{1};
    broken.unfinished = {"tests/test_plugins.py::test_three"};
    const JobResult failed = d.run(broken);
    EXPECT_EQ(failed.row.result, 2);
    const JobResult r = d.run(Job{2});
    EXPECT_EQ(r.row.branch_baseline_id, failed.row.id);
    EXPECT_THAT(misses(r), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("a partial job (tests/sub) under a change only tests/test_plugins.py observes, then a full one");
    d.profile = "host/history/partial#1";
    d.run(Job{0});
    Job partial{1};
    partial.scope = "tests/sub";
    const JobResult p = d.run(partial);
    EXPECT_THAT(misses(p), ::testing::IsEmpty());
    const JobResult r = d.run(Job{1});
    EXPECT_EQ(r.row.branch_baseline_id, p.row.id);
    EXPECT_THAT(misses(r), ::testing::IsEmpty()) << alpha << " failed since the partial job's commit";
  }
  {
    SCOPED_TRACE("rerun mode after a change");
    d.profile = "host/history/rerun#1";
    const JobResult first = d.run(Job{1});  // test_run[alpha] fails
    Job rerun{4};
    rerun.rerun = first.row.to_job_ref();
    const JobResult r = d.run(rerun);
    EXPECT_EQ(r.row.branch_baseline_id, first.row.id);
    EXPECT_EQ(r.trigger, "ci:rerun-failed");
    EXPECT_THAT(misses(r), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("the baseline's commit missing from a shallow clone");
    d.profile = "host/history/shallow#1";
    d.run(Job{4});
    h.checkout(5);
    py_source::testing::TempDir clone_dir;
    const fs::path clone = clone_dir.path() / "shallow";
    auto [status, out] =
        run_command(git_env() + "git clone -q --depth 1 file://" + h.repo().string() + " " + clone.string());
    ASSERT_EQ(status, 0) << out;
    // libgit2 1.5 leaks a regex match block looking up a remote that exists: the clone keeps none.
    ASSERT_EQ(run_command(git_env() + "git -C " + clone.string() + " remote remove origin").first, 0);
    py_source::testing::write_file(clone / ".vorn/config.yaml", "project:\n  timezone: UTC\n");
    py_source::testing::write_file(clone / ".git/info/exclude", ".vorn/\n");
    Job shallow{5};
    shallow.checkout = clone;
    const JobResult r = d.run(shallow);
    EXPECT_EQ(r.baselines.size(), 1u);
    EXPECT_TRUE(staged_all(r)) << r.outcome.summary();
    EXPECT_THAT(misses(r), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace vorn::run::testing
