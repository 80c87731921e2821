// One baseline loaded and compared by the selector, over an in-memory key-value service: the
// tests it registers and counts, what each mode marks, and the baselines that cannot exclude
// tests (another interpreter's import directories, files the graphs do not cover).
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/log.h"
#include "git_repo.h"
#include "selector_fixture.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace test_selector_test {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;

struct World {
  explicit World(const ProgramSpec& current = {}, SelectSettings settings = {})
      : lang(current), sel(graph_serde::StableAlloc::create(), std::move(settings)) {}

  pgraph::BaselineReport load(const ProgramSpec& stored, const pgraph::JobRef& job, bool rerun = false,
                              bool primary = true) {
    put_baseline(kv, job.id, stored_program(stored, job));
    return sel.load_baseline(job, kv, lang, row, rerun, primary);
  }

  SelectLang lang;
  TestSelector sel;
  MemKv kv;
  db::JobStatus row;
};

// A doctest text file has no module: its tests are keyed by the file, so an unchanged one is
// not new in every job. A Python file without a module is still not taken.
TEST(TestSelector, TextFileTestsAreKeyedByTheirFile) {
  ProgramSpec stored;
  stored.extra_tests = {"outside/intro.rst::intro.rst", "outside/test_o.py::test_o"};
  World w;
  const pgraph::BaselineReport r = w.load(stored, job_ref("j1"));
  EXPECT_EQ(r.not_taken, 1u);
  EXPECT_EQ(marks(w.sel, "outside/intro.rst::intro.rst"), "b1 r0");
  EXPECT_EQ(w.sel.registry.find("outside/intro.rst::intro.rst")->module, "outside/intro.rst");
  EXPECT_EQ(marks(w.sel, "outside/test_o.py::test_o"), "<absent>");
}

TEST(TestSelector, BaselineTestsAreRegisteredAndCounted) {
  ProgramSpec stored;
  stored.results = {
      {0, SpanResult::Failed}, {1, SpanResult::NotSet}, {2, SpanResult::XFail}, {3, SpanResult::SkippedInCode}};
  stored.fixtures = {{"db", 0x12, std::chrono::seconds(2)}, {"odd", 0x0f, std::chrono::seconds(1)}};
  stored.extra_tests = {"bin/test_native.py::test_n", "outside/test_o.py::test_o"};
  stored.other_spans = {{"subproc", "p"}, {"program.load", "x"}, {"weird", "w"}};
  World w;
  log::CaptureSink logs;
  const pgraph::BaselineReport r = w.load(stored, job_ref("j1"));

  EXPECT_EQ(r.tests, 8u);
  EXPECT_EQ(r.passed, 3u);        // OK x2 (tests 4, 5) and XFAIL
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.not_reusable, 2u);  // FAILED, NOT_SET
  EXPECT_EQ(r.not_taken, 2u);     // the binary module's test and the one without a module
  EXPECT_EQ(w.sel.registry.tests.size(), 6u);
  EXPECT_EQ(marks(w.sel, test_id(0)), "b1 r0 selected | Test failed in baseline");
  EXPECT_EQ(marks(w.sel, test_id(1)), "b1 r0 selected | Test not reusable in baseline");
  EXPECT_EQ(marks(w.sel, test_id(4)), "b1 r0");
  EXPECT_EQ(marks(w.sel, "bin/test_native.py::test_n"), "<absent>");

  TestDef& t = *w.sel.registry.find(test_id(4));
  EXPECT_EQ(t.module, "tests/test_x.py");
  ASSERT_EQ(t.fixtures.size(), 2u);
  EXPECT_EQ(t.task_def.fixture_time, std::chrono::seconds(3));
  EXPECT_EQ(w.sel.registry.fixture("db")->scope, FixtureScope::Module);
  EXPECT_EQ(w.sel.registry.fixture("odd")->scope, FixtureScope::Function);
  EXPECT_EQ(w.lang.baseline_views, (std::vector<bool>{true, false}));
  ASSERT_EQ(w.sel.baselines.size(), 1u);
  // The kept report's job keys the tests' entries; the returned one is a copy.
  EXPECT_NE(t.baseline(w.sel.baselines[0].report.job.get()), nullptr);
  EXPECT_EQ(w.sel.baselines[0].report.tests, r.tests);
  EXPECT_NE(r.job.get(), w.sel.baselines[0].report.job.get());

  const auto errors = logs.messages(log::Level::Error);
  EXPECT_THAT(errors, Contains("Fixture odd (of 2) has invalid scope, flags=f, assuming function scope"));
  EXPECT_THAT(errors, Contains("Test module is binary: bin/test_native.py::test_n"));
  EXPECT_THAT(logs.messages(log::Level::Warning), Contains("Unexpected span type: weird:w"));
  EXPECT_THAT(logs.messages(log::Level::Info),
              Contains(::testing::StartsWith("Loaded baseline tests: added 6/8 unhealthy=2, fixtures=2, job=")));

  // A second baseline holding the same tests adds its own entry to each.
  w.load(stored, job_ref("j2"));
  EXPECT_EQ(w.sel.registry.tests.size(), 6u);
  EXPECT_EQ(marks(w.sel, test_id(4)), "b2 r0");
}

// The report names the slots' baselines: branch first, then target.
TEST(TestSelector, LogReportShowsTheSlots) {
  World w;
  w.sel.branch_baseline = w.load({}, job_ref("j0601.2", "feature"));
  scheduler::RangesPlan plan;
  plan.set_workers(1);
  log::CaptureSink logs;
  w.sel.log_report(scheduler::ParallelConfig{}, plan, plan);
  const auto infos = logs.messages(log::Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0], HasSubstr("    branch   j0601.2 feature commit=unknown "));
  EXPECT_THAT(infos[0], HasSubstr("    target   none\n"));
  EXPECT_THAT(logs.messages(log::Level::Debug),
              Contains(::testing::EndsWith(" force-selected (unmodified but rerun)")));
}

// Baseline: test 0 failed, test 3 flaky; module 1 changed since, reached by tests 1 and 4.
TEST(TestSelector, MarksByMode) {
  struct Case {
    const char* name;
    bool rerun;
    bool rerun_unhealthy;
    bool primary;
    std::map<int, SpanResult> results;
    std::vector<std::string> want;  // tests 0..5
    const char* trigger;
    bool collect_filter;
  };
  const std::map<int, SpanResult> bad = {{0, SpanResult::Failed}, {3, SpanResult::OkFlaky}};
  const std::string req = "b1 r1 | Code changed";  // prefix; the reason names the unit
  const std::vector<Case> cases = {
      {"primary", false, false, true, bad,
       {"b1 r0 selected | Test failed in baseline", req, "b1 r0", "b1 r0 selected | Test flaky in baseline", req,
        "b1 r0"},
       "", false},
      {"post-merge", false, false, false, bad,
       {"b1 r0 selected | Test failed in baseline", req, "b1 r0", "b1 r0", req, "b1 r0"}, "", false},
      // A rerun still compares code: tests 1 and 4 passed in the baseline but meet a change.
      {"rerun of failures", true, false, false, bad,
       {"b1 r0 selected | Test not good in baseline", req, "b1 r0", "b1 r0", req, "b1 r0"}, "ci:rerun-failed", true},
      {"rerun of a good run", true, false, false, {},
       {"b1 r0", req, "b1 r0", "b1 r0", req, "b1 r0"}, "ci:rerun-all", false},
      {"rerun unhealthy", false, true, true, bad,
       {"b1 r0 selected | Test unhealthy in baseline", req, "b1 r0",
        "b1 r0 selected | Test unhealthy in baseline", req, "b1 r0"},
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSpec current;
    current.changed_unit = {{1, 1}};
    ProgramSpec stored;
    stored.results = c.results;
    SelectSettings settings;
    settings.rerun_unhealthy = c.rerun_unhealthy;
    World w(current, std::move(settings));
    w.load(stored, job_ref("j1"), c.rerun, c.primary);
    for (int i = 0; i < 6; ++i) {
      const std::string got = marks(w.sel, test_id(i));
      if (c.want[static_cast<size_t>(i)] == req)
        EXPECT_TRUE(got.starts_with("b1 r1 | ")) << i << ": " << got;
      else
        EXPECT_EQ(got, c.want[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(w.row.trigger, c.trigger);
    EXPECT_EQ(w.sel.load_plan.collect_filter, c.collect_filter);
  }
}

// CI matrix jobs share profile and branch: a baseline run under another interpreter cannot
// vouch for this one's outcomes.
TEST(TestSelector, ImportDirectoriesOfAnotherInterpreter) {
  for (const bool same : {true, false}) {
    ProgramSpec stored;
    if (!same) stored.external_dirs = {"/usr/lib/python3.10", "/opt/tools"};
    World w;
    w.load(stored, job_ref("j1"));
    for (int i = 0; i < 6; ++i) {
      if (same)
        EXPECT_EQ(marks(w.sel, test_id(i)), "b1 r0") << i;
      else
        EXPECT_EQ(marks(w.sel, test_id(i)), "b1 r1 | Import directory not in baseline: External(/usr/lib/python3.12):")
            << i;
    }
  }
}

// Only code is compared by the graphs; a data file changed since the baseline's commit, or a
// commit that is not here to compare with, keeps the baseline from excluding any test.
TEST(TestSelector, FilesChangedSinceTheBaselineCommit) {
  Repo repo({{"pkg/a.py", "x\n"}, {"pkg/b.py", "x\n"}, {"pkg/c.py", "x\n"}, {"data.json", "x\n"}});
  const std::filesystem::path dir = repo.dir;
  const std::string head = repo.head;
  ASSERT_EQ(head.size(), 40u);

  struct Case {
    const char* name;
    std::string commit;
    std::function<void()> change;
    std::string reason;  // empty: nothing required
  };
  const std::vector<Case> cases = {
      {"code only", head, [&] { write(dir / "pkg/b.py", "y\n"); }, ""},
      {"data file", head, [&] { write(dir / "data.json", "{}\n"); }, "File changed since baseline: data.json"},
      {"untracked", head, [&] { write(dir / "new.txt", "n\n"); }, "File changed since baseline: new.txt"},
      {"deleted", head, [&] { std::filesystem::remove(dir / "data.json"); }, "File changed since baseline: data.json"},
      {"unknown commit", "unknown", [] {}, "Baseline commit unknown is not in the local repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.git("checkout -q -- .");
    repo.git("clean -qfd");
    c.change();
    SelectSettings settings;
    settings.worktree = env::GitWorktree{};
    settings.worktree->root = dir;
    World w({}, std::move(settings));
    w.load({}, job_ref("j1", "main", c.commit));
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(marks(w.sel, test_id(i)), c.reason.empty() ? "b1 r0" : "b1 r1 | " + c.reason) << i;
  }
}

// A stored graph cut short anywhere is refused with an error and leaves the registry alone.
TEST(TestSelector, TruncatedBaselines) {
  ProgramSpec stored;
  stored.fixtures = {{"db", 0x12, std::chrono::seconds(2)}};
  const pgraph::JobRef job = job_ref("j1");
  const std::vector<uint8_t> blob = stored_program(stored, job);
  log::CaptureSink quiet;
  World w;
  for (size_t n = 0; n < blob.size(); ++n) {
    put_baseline(w.kv, job.id, std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_THROW(w.sel.load_baseline(job, w.kv, w.lang, w.row, false, true), std::exception) << n;
  }
  EXPECT_TRUE(w.sel.registry.tests.empty());
  EXPECT_TRUE(w.sel.baselines.empty());
  put_baseline(w.kv, job.id, blob);
  EXPECT_EQ(w.sel.load_baseline(job, w.kv, w.lang, w.row, false, true).tests, 6u);
}

}  // namespace test_selector_test
}  // namespace
}  // namespace vorn::run
