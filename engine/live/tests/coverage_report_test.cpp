// The run's probe, line and file coverage from the three hit sources.
// live/error.h first: its Generic names Error unqualified, which means live::Error once
// live/errors.h has been read, and the first file of a unity batch reads it otherwise.
#include "live/error.h"
#include "live/coverage_report.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "report_fixture.h"

namespace vorn::live {
namespace {

using namespace testing;

constexpr std::string_view kText = "a = 1\nb = 2; c = 3\nd = 4\ne = 5\n";

struct Case {
  const char* label;
  std::vector<uint32_t> probe_lines;
  std::vector<uint32_t> global, unit, span;  // hit lists; empty vectors are still lists
  CoverageReport want;  // not-loaded figures 0
  std::vector<uint32_t> hit_lines;
};

TEST(PGraphCoverage, Figures) {
  const Case cases[] = {
      {"two probes on one line, the second hit", {1, 1, 2}, {}, {1}, {}, {0, 0, 1, 2, 1, 3, 1}, {1}},
      {"one probe hit in global hits and a span", {1, 2}, {0}, {}, {0}, {0, 0, 1, 2, 1, 2, 1}, {1}},
      {"probe 7 of 5", {1, 2, 2, 3, 4}, {7}, {}, {}, {0, 0, 1, 4, 0, 5, 0}, {}},
      {"only empty lists", {1, 3}, {}, {}, {}, {0, 0, 1, 2, 0, 2, 0}, {}},
      {"every source", {1, 2, 3, 4}, {3}, {1, 1}, {0}, {0, 0, 1, 4, 3, 4, 3}, {4, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GraphBuilder b;
    SourceModuleCore* m = b.module("m.py", kText, c.probe_lines);
    b.graph.global_hits[m] = c.global;
    b.unit(m, 0)->ensure_collector(*b.arena).probe_hits_by_mod[m] = c.unit;
    b.span("test", "t")->collector.probe_hits_by_mod[m] = c.span;
    TableLoader loader;
    loader.add("m.py", std::string(kText));
    PGraphCoverage cov = PGraphCoverage::create(b.graph, loader);
    EXPECT_EQ(cov.report, c.want);
    ASSERT_EQ(cov.files.size(), 1u);
    EXPECT_EQ(cov.files[0].hit_lines.items(), c.hit_lines);
    EXPECT_EQ(cov.files[0].module, m);
  }
}

TEST(PGraphCoverage, NoHitsAndNotLoadedFiles) {
  GraphBuilder b;
  (void)b.module("m.py", kText, {1, 2});
  (void)b.unit(b.graph.modules.get(0)->get(), 0);  // a unit without collector
  b.graph.add_not_loaded({report_root(), "never.py", 12});
  b.graph.add_not_loaded({report_root(), "nor.py", 30});
  TableLoader loader;
  PGraphCoverage cov = PGraphCoverage::create(b.graph, loader);
  EXPECT_EQ(cov.report, (CoverageReport{2, 42, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(cov.files.empty());
}

// Files in the order first met: global hits (one module only, the map is unordered), then
// units in graph order, then spans.
TEST(PGraphCoverage, FileOrderAndSummary) {
  GraphBuilder b;
  SourceModuleCore* a = b.module("a.py", kText, {1});
  SourceModuleCore* c = b.module("c.py", kText, {2});
  SourceModuleCore* d = b.module("d.py", kText, {3});
  b.span("test", "t")->collector.probe_hits_by_mod[a] = {0};
  b.unit(a, 0)->ensure_collector(*b.arena).probe_hits_by_mod[c] = {0};
  b.graph.global_hits[d] = {};
  TableLoader loader;
  for (const char* p : {"a.py", "c.py", "d.py"}) loader.add(p, std::string(kText));
  log::CaptureSink logs;
  PGraphCoverage cov = PGraphCoverage::create(b.graph, loader);
  ASSERT_EQ(cov.files.size(), 3u);
  EXPECT_EQ(cov.files[0].module, d);
  EXPECT_EQ(cov.files[1].module, c);
  EXPECT_EQ(cov.files[2].module, a);
  const auto info = logs.messages(log::Level::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("Coverage calculated, files=3 probes=2/3 lines=2/3, time=0.")) << info[0];
  EXPECT_TRUE(info[0].ends_with("s")) << info[0];
  EXPECT_EQ(info[0].size(), std::string_view("Coverage calculated, files=3 probes=2/3 lines=2/3, time=0.0s").size());
}

// A module the loader does not have (imported in a worker only) is read from the fallback
// when its text is the one that ran; an edited one is left out of every figure.
TEST(PGraphCoverage, FallbackSource) {
  GraphBuilder b;
  SourceModuleCore* analysed = b.module("analysed.py", kText, {1});
  SourceModuleCore* worker_only = b.module("worker.py", kText, {1, 4});
  SourceModuleCore* edited = b.module("edited.py", kText, {1, 2, 3, 4});
  SourceModuleCore* lost = b.module("lost.py", kText, {1});
  for (SourceModuleCore* m : {analysed, worker_only, edited, lost}) b.graph.global_hits[m] = {0};
  TableLoader loader;
  loader.add("analysed.py", std::string(kText));
  FallbackSourceFn fallback = [&](const SourceModuleCore& m) -> std::optional<pgraph::SourceFile> {
    if (&m == worker_only) return pgraph::SourceFile::from_text("worker.py", std::string(kText));
    if (&m == edited) return pgraph::SourceFile::from_text("edited.py", "a = 1\n");  // shortened since
    return std::nullopt;
  };
  log::CaptureSink logs;
  PGraphCoverage cov = PGraphCoverage::create(b.graph, loader, fallback);
  EXPECT_EQ(cov.report, (CoverageReport{0, 0, 2, 3, 2, 3, 2}));
  EXPECT_EQ(cov.without_source.size(), 2u);
  const auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Coverage: 2 modules with hits have no source and are left out of the figures");
  const auto debug = logs.messages(log::Level::Debug);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(), [](const std::string& s) { return s.starts_with("No source for "); }),
            2);
}

TEST(NumberSet, InsertEraseKeepsOthers) {
  NumberSet s;
  for (uint32_t n : {5u, 3u, 9u, 3u, 7u}) s.insert(n);
  EXPECT_EQ(s.items(), (std::vector<uint32_t>{5, 3, 9, 7}));
  s.erase(3);
  s.erase(42);
  EXPECT_EQ(s.items(), (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_FALSE(s.contains(3));
  s.erase(9);
  s.insert(3);
  EXPECT_EQ(s.items(), (std::vector<uint32_t>{5, 7, 3}));
  EXPECT_TRUE(s.contains(7));
}

}  // namespace
}  // namespace vorn::live
