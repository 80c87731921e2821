// Export records from the three hit sources and the modules' texts as they ran.
#include "cov_export/collect.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "cov_fixture.h"
#include "env_fixture.h"
#include "env/ci_meta.h"
#include "env/workspace.h"

namespace vorn::cov_export {
namespace {

using namespace testing;
using lpath::LogicalRoot;
using Lines = std::vector<uint32_t>;

lpath::LogicalRootRef root() {
  return lpath::LogicalRootRegistry::init().intern(LogicalRoot::project_path("/home/ci/repo"));
}

constexpr std::string_view kText = "a = 1\nb = 2; c = 3\nd = 4\ne = 5\n";

struct Case {
  const char* label;
  std::vector<uint32_t> probe_lines;  // a probe at the start of each of these lines, in order
  std::vector<std::vector<uint32_t>> lists;  // hit lists of the module, dealt over the sources
  Lines covered;
  Lines missed;
};

TEST(CollectCoverage, LinesPerModule) {
  const Case cases[] = {
      {"two probes on one line, one executed", {1, 2, 2, 3}, {{2}}, {2}, {1, 3}},
      {"the other probe of that line", {1, 2, 2, 3}, {{1}}, {2}, {1, 3}},
      {"every probe executed", {1, 2, 3}, {{0, 1}, {2}}, {1, 2, 3}, {}},
      {"only numbers past the probes", {1, 2}, {{2, 7}}, {}, {1, 2}},
      {"only empty lists", {1, 4}, {{}, {}}, {}, {1, 4}},
      {"repeats across sources count once", {1, 3}, {{1}, {1, 1}, {0}}, {1, 3}, {}},
      {"no probes", {}, {{0}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GraphBuilder b;
    SourceModuleCore* m = b.add_module(root(), "pkg/m.py", kText, line_starts(kText, c.probe_lines));
    // One list per source in turn: global, a unit's collector, a span's collector.
    for (size_t i = 0; i < c.lists.size(); ++i) {
      if (i % 3 == 0) {
        auto& g = b.graph.global_hits[m];
        g.insert(g.end(), c.lists[i].begin(), c.lists[i].end());
      } else if (i % 3 == 1) {
        b.unit_collector(m).probe_hits_by_mod[m] = c.lists[i];
      } else {
        b.span_collector(fmt::format("s{}", i)).probe_hits_by_mod[m] = c.lists[i];
      }
    }
    SourceTable src;
    src.texts[m] = {"/home/ci/repo/pkg/m.py", std::string(kText)};
    auto records = collect_coverage(b.graph, src.fn(), "/home/ci/repo");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "/home/ci/repo/pkg/m.py");
    EXPECT_EQ(records[0].name, "pkg/m.py");
    EXPECT_EQ(records[0].covered, c.covered);
    EXPECT_EQ(records[0].missed, c.missed);
  }
}

TEST(CollectCoverage, ExportNames) {
  struct NameCase {
    const char* path;
    const char* root;
    const char* name;
  } cases[] = {
      {"/home/ci/repo/pkg/mod.py", "/home/ci/repo", "pkg/mod.py"},
      {"/home/ci/repo/pkg/mod.py", "/home/ci/repo/", "pkg/mod.py"},
      {"/home/ci/repo2/mod.py", "/home/ci/repo", "/home/ci/repo2/mod.py"},  // repo2 is not repo
      {"/home/ci/mod.py", "/home/ci/repo", "/home/ci/mod.py"},
      {"/srv/x.py", "/", "srv/x.py"},
      {"/home/ci/repo/bad\xff.py", "/home/ci/repo", "bad\xEF\xBF\xBD.py"},
      {"/home/ci/repo", "/home/ci/repo", "/home/ci/repo"},  // nothing left: the whole path
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(export_name(c.path, c.root), c.name);
  }
}

// Modules without source or with another text are left out; records come sorted by path
// component by component ("a" before "a.b", although '.' sorts before '/'); one path reached
// through two modules gives one record.
TEST(CollectCoverage, SelectionOrderAndMerge) {
  GraphBuilder b;
  auto r = root();
  SourceModuleCore* dotted = b.add_module(r, "a.b/c.py", "x\n", line_starts("x\n", {1}));
  SourceModuleCore* nested = b.add_module(r, "a/b.py", "x\ny\n", line_starts("x\ny\n", {1, 2}));
  SourceModuleCore* twin = b.add_module(r, "a/b.py", "x\ny\n", line_starts("x\ny\n", {1, 2}));
  SourceModuleCore* unreadable = b.add_module(r, "gone.py", "g\n", line_starts("g\n", {1}));
  SourceModuleCore* edited = b.add_module(r, "edited.py", "e = 1\nf = 2\n", line_starts("e = 1\nf = 2\n", {1, 2}));
  b.graph.global_hits[dotted] = {0};
  b.graph.global_hits[nested] = {0};
  b.span_collector("t").probe_hits_by_mod[twin] = {1};
  b.unit_collector(dotted).probe_hits_by_mod[unreadable] = {0};
  b.graph.global_hits[edited] = {1};

  SourceTable src;
  src.texts[dotted] = {"/home/ci/repo/a.b/c.py", "x\n"};
  src.texts[nested] = {"/home/ci/repo/a/b.py", "x\ny\n"};
  src.texts[twin] = {"/home/ci/repo/a/b.py", "x\ny\n"};
  src.texts[edited] = {"/home/ci/repo/edited.py", "f = 2\n"};  // a line was removed since

  log::CaptureSink logs;
  auto records = collect_coverage(b.graph, src.fn(), "/home/ci/repo");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (FileCoverage{"/home/ci/repo/a/b.py", "a/b.py", {1, 2}, {}}));
  EXPECT_EQ(records[1], (FileCoverage{"/home/ci/repo/a.b/c.py", "a.b/c.py", {1}, {}}));
  const auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Source of /home/ci/repo/edited.py changed since it ran (Git blob ")) << warnings[0];
}

TEST(CollectCoverage, NoSourceAtAll) {
  GraphBuilder b;
  SourceModuleCore* m1 = b.add_module(root(), "m1.py", "x\n", line_starts("x\n", {1}));
  SourceModuleCore* m2 = b.add_module(root(), "m2.py", "x\n", line_starts("x\n", {1}));
  SourceModuleCore* m3 = b.add_module(root(), "m3.py", "x\n", line_starts("x\n", {1}));
  b.graph.global_hits[m1] = {0};
  b.unit_collector(m1).probe_hits_by_mod[m2] = {};
  b.span_collector("t").probe_hits_by_mod[m3] = {5};
  SourceTable none;
  try {
    (void)collect_coverage(b.graph, none.fn(), "/home/ci/repo");
    FAIL() << "no error";
  } catch (const CovExportError& e) {
    EXPECT_EQ(e.code(), CovExportCode::NoSource);
    EXPECT_EQ(e.message(),
              "Coverage trace has 3 modules with hits but no source could be fetched. Run from a checkout "
              "containing the projects, or ensure git has the blobs.");
  }
  // A run without any hits is no failure.
  GraphBuilder empty;
  (void)empty.add_module(root(), "m.py", "x\n", line_starts("x\n", {1}));
  EXPECT_TRUE(collect_coverage(empty.graph, none.fn(), "/").empty());
}

// Through the run's workspace: the committed text of a module edited on disk since is used;
// an edit that was never committed leaves the module out with a warning.
TEST(CollectCoverage, WorkspaceBlobsAndEditedFiles) {
  env::testing::TempDir tmp;
  env::testing::GitCli cli{tmp.path() / "home"};
  const auto app = tmp.path() / "app";
  cli.init(app);
  const std::string ran = "import os\n\ndef f():\n    return 1\n";
  cli.commit(app, "pkg/m.py", ran);
  env::testing::write_file(app / "pkg/m.py", "# header\n" + ran);
  env::testing::write_file(app / "loose.py", "v = 2\n");

  env::Workspace ws = env::Workspace::create(app, env::CiMeta{});
  GraphBuilder b;
  auto r = ws.current_project->root;
  SourceModuleCore* committed = b.add_module(r, "pkg/m.py", ran, line_starts(ran, {1, 3, 4}));
  SourceModuleCore* loose = b.add_module(r, "loose.py", "v = 1\nw = 2\n", line_starts("v = 1\nw = 2\n", {1, 2}));
  b.graph.global_hits[committed] = {0, 1};
  b.graph.global_hits[loose] = {0};

  log::CaptureSink logs;
  auto records = collect_coverage(b.graph, ws, app);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (FileCoverage{app / "pkg/m.py", "pkg/m.py", {1, 3}, {4}}));
  const auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(fmt::format("Source of {} changed since it ran", (app / "loose.py").string())))
      << warnings[0];
}

}  // namespace
}  // namespace vorn::cov_export
