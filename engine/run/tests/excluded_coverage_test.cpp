// The skipped tests' coverage copied from loaded baselines into the master's live graph:
// which tests and modules are copied, the flag and result they get, and the first baseline
// in load order winning.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "run/excluded_coverage.h"
#include "selector_fixture.h"

namespace vorn::run {
namespace {

using namespace testing;

// The stored program of `spec`, with a recorded collector on unit 2 of module 2 ("pkg/c.py"
// has units 0 and 1 only in the default spec, so unit 1 there).
// With `line_hits`, every test also hit probe 0 of its module and of pkg/b.py.
std::vector<uint8_t> stored_with_unit_coverage(const ProgramSpec& spec, const pgraph::JobRef& job,
                                               bool line_hits = false) {
  live::testing::Fixture f;
  build_program(f.session->pgraph, spec);
  if (line_hits) {
    pgraph::SourceModuleCore* b = nullptr;
    for (auto& box : f.session->pgraph.core.modules)
      if (box->inner->rel_path == "pkg/b.py") b = box.get();
    for (auto& e : f.session->pgraph.core.spans) {
      pgraph::CoverageSpan& s = *e.value;
      if (s.typ != "test" || s.collector.units.empty()) continue;
      s.collector.add_probe_hit((*s.collector.units.begin())->module, 0);
      if (b != nullptr) s.collector.add_probe_hit(b, 0);
    }
  }
  for (auto& box : f.session->pgraph.core.modules) {
    pgraph::SourceModuleCore* m = box.get();
    if (m->inner->rel_path != "pkg/c.py") continue;
    pgraph::CodeUnit* u = pgraph::merge_testing::unit(m, 1);
    u->ensure_collector(f.session->arena()).add_callee(pgraph::merge_testing::unit(m, 0));
  }
  *f.session->pgraph.core.job = job;
  return live::encode_stored_pgraph(f.session->pgraph.core);
}

struct World {
  explicit World(ProgramSpec current) : lang(current), sel(graph_serde::StableAlloc::create(), SelectSettings{}) {}
  void load(const ProgramSpec& stored, const pgraph::JobRef& job, bool line_hits = false) {
    put_baseline(kv, job.id, stored_with_unit_coverage(stored, job, line_hits));
    sel.load_baseline(job, kv, lang, row, false, true);
  }
  const pgraph::CoverageSpan* live_test(int i) {
    const std::string id = test_id(i);
    for (const auto& e : lang.inner().pgraph.core.spans)
      if (e.value->typ == "test" && e.value->name == id) return e.value.get();
    return nullptr;
  }
  pgraph::SourceModuleCore* live_module(std::string_view path) {
    for (auto& box : lang.inner().pgraph.core.modules)
      if (box->inner->rel_path == path) return box.get();
    return nullptr;
  }
  void want_lines() {
    auto config = std::make_shared<live::SessionConfig>(*lang.inner().config);
    config->run.incremental_line_coverage = true;
    lang.inner().config = config;
  }
  const pgraph::CodeUnit* live_unit(std::string_view path, size_t i) {
    for (auto& box : lang.inner().pgraph.core.modules)
      if (box->inner->rel_path == path) return pgraph::merge_testing::unit(box.get(), i);
    return nullptr;
  }
  scheduler::SelectResult& select(int i) { return sel.registry.find(test_id(i))->task_def.select; }

  SelectLang lang;
  TestSelector sel;
  MemKv kv;
  db::JobStatus row;
};

ProgramSpec current_without_tests() {
  ProgramSpec p;
  p.tests = 0;  // the live graph records no coverage of its own
  p.changed_unit = {{1, 1}};  // tests 1 and 4 run it
  return p;
}

TEST(ExcludedCoverage, WhichTestsAreCopied) {
  World w(current_without_tests());
  w.load(ProgramSpec{}, job_ref("j1"));
  for (int i = 0; i < 6; ++i) w.select(i).in_scope = true;
  w.select(2).in_scope = false;  // left out of the command line
  w.select(3).selected = true;   // selected, but not run: outside the scope
  w.select(3).in_scope = false;
  w.select(5).selected = true;   // runs in this job
  // The stored graph is freed with its baseline below, not kept in the selector's arena for
  // the run: what is read afterwards must not point into it (the sanitizer build sees that).
  ASSERT_EQ(w.sel.baselines.size(), 1u);
  EXPECT_FALSE(w.sel.baselines[0].diff->baseline_arena == w.sel.alloc);
  log::CaptureSink logs;
  copy_excluded_coverage(w.sel, w.lang.inner());
  EXPECT_TRUE(w.sel.baselines.empty());

  struct Expect {
    int test;
    bool copied;
    uint64_t flag;
    pgraph::SpanResult result;
  };
  for (const Expect& e : {Expect{0, true, kSpanFlagCopiedSkipped, pgraph::SpanResult::Ok},
                          Expect{2, true, 0, pgraph::SpanResult::Ok},
                          // A baseline that required the test cannot stand in for its run.
                          Expect{1, false, 0, pgraph::SpanResult::NotSet},
                          Expect{4, false, 0, pgraph::SpanResult::NotSet},
                          // Selected but outside the scope: nothing of the old run is carried.
                          Expect{3, false, 0, pgraph::SpanResult::NotSet},
                          Expect{5, false, 0, pgraph::SpanResult::NotSet}}) {
    SCOPED_TRACE(e.test);
    const pgraph::CoverageSpan* s = w.live_test(e.test);
    if (!e.copied) {
      EXPECT_TRUE(s == nullptr || (s->collector.empty() && s->elapsed == std::chrono::seconds(0)));
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->collector.empty());
    EXPECT_EQ(s->flags & kSpanFlagCopiedSkipped, e.flag);
    EXPECT_EQ(s->result, e.result);
    EXPECT_EQ(s->elapsed, std::chrono::seconds(1));
  }
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty());
  EXPECT_EQ(logs.messages(log::Level::Info),
            (std::vector<std::string>{"Selected test outside the command line's scope, not run and not carried "
                                      "over: " +
                                      test_id(3)}));
  // The untouched module's unit coverage came along.
  const pgraph::CodeUnit* u = w.live_unit("pkg/c.py", 1);
  ASSERT_NE(u, nullptr);
  ASSERT_TRUE(u->collector.has_value());
  EXPECT_FALSE((*u->collector)->empty());
}

TEST(ExcludedCoverage, LoadedModulesKeepTheirOwnCoverage) {
  World w(current_without_tests());
  w.load(ProgramSpec{}, job_ref("j1"));
  w.sel.load_plan.names.insert("pkg/c.py");
  copy_excluded_coverage(w.sel, w.lang.inner());
  const pgraph::CodeUnit* u = w.live_unit("pkg/c.py", 1);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(!u->collector.has_value() || (*u->collector)->empty());
}

// A stored unit whose ordinal the live module lacks comes from a damaged or mismatched pair:
// it is logged and passed over, and the rest of the baseline is still copied.
TEST(ExcludedCoverage, StoredUnitWithoutLiveUnitIsSkipped) {
  World w(current_without_tests());
  w.load(ProgramSpec{}, job_ref("j1"));
  for (int i = 0; i < 6; ++i) w.select(i).in_scope = true;
  pgraph::CodeUnit* stored = nullptr;
  for (auto& box : w.sel.baselines.front().diff->baseline.modules)
    if (box->inner->rel_path == "pkg/c.py") stored = pgraph::merge_testing::unit(box.get(), 1);
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->collector.has_value());
  stored->ordinal = 9;  // pkg/c.py has units 0 and 1 only
  log::CaptureSink logs;
  copy_excluded_coverage(w.sel, w.lang.inner());
  const auto errors = logs.messages(log::Level::Error);
  // (The tests' spans that reached the unit log their own mapping error.)
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Stored unit 9 has no live counterpart in pkg.c; its coverage is not copied"),
            errors.end());
  const pgraph::CodeUnit* u = w.live_unit("pkg/c.py", 1);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(!u->collector.has_value() || (*u->collector)->empty());
  const pgraph::CoverageSpan* t = w.live_test(0);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->collector.empty()) << "the skipped tests are still copied";
}

TEST(ExcludedCoverage, FirstBaselineInLoadOrderWins) {
  World w(current_without_tests());
  w.load(ProgramSpec{}, job_ref("j1"));
  ProgramSpec second;
  second.results = {{0, pgraph::SpanResult::SkippedInCode}};
  w.load(second, job_ref("j2"));
  copy_excluded_coverage(w.sel, w.lang.inner());
  const pgraph::CoverageSpan* s = w.live_test(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->result, pgraph::SpanResult::Ok);
}

// A run that records line coverage over a baseline that recorded none would export the lines
// of the rerun tests alone: it says so, naming the baseline's job.
TEST(ExcludedCoverage, BaselineWithoutLineCoverageIsNamed) {
  // Tests 1 and 4 ran the changed unit: the baseline stands in for the other four.
  const std::string warning =
      "Baseline job j1 recorded no line coverage: the line coverage of this run lacks the 4 tests it did not "
      "rerun; a run of every test with line coverage on records it";
  for (const bool wants_lines : {false, true}) {
    for (const bool stored_lines : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "wants " << wants_lines << ", stored " << stored_lines);
      World w(current_without_tests());
      if (wants_lines) w.want_lines();
      w.load(ProgramSpec{}, job_ref("j1"), stored_lines);
      for (int i = 0; i < 6; ++i) w.select(i).in_scope = true;
      log::CaptureSink logs;
      copy_excluded_coverage(w.sel, w.lang.inner());
      const auto warnings = logs.messages(log::Level::Warning);
      const bool warned = std::find(warnings.begin(), warnings.end(), warning) != warnings.end();
      EXPECT_EQ(warned, wants_lines && !stored_lines) << ::testing::PrintToString(warnings);
    }
  }
}

// The skipped tests' hits of a changed module need its new probes; a run that does not load
// the module has none, and says which file's lines are missing.
TEST(ExcludedCoverage, ChangedModuleThisRunDoesNotLoadIsNamed) {
  const std::string warning =
      "Line coverage of pkg/b.py recorded by baseline job j1 is left out: the file changed and this run did not "
      "load it";
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "loaded" : "not loaded");
    World w(current_without_tests());  // pkg/b.py changed
    w.want_lines();
    w.load(ProgramSpec{}, job_ref("j1"), true);
    for (int i = 0; i < 6; ++i) w.select(i).in_scope = true;
    pgraph::SourceModuleCore* b = w.live_module("pkg/b.py");
    ASSERT_NE(b, nullptr);
    if (!loaded) b->probe_offsets.clear();
    log::CaptureSink logs;
    copy_excluded_coverage(w.sel, w.lang.inner());
    const auto warnings = logs.messages(log::Level::Warning);
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), warning) != warnings.end(), !loaded)
        << ::testing::PrintToString(warnings);
    // The stored offsets of the old text never become the live module's.
    EXPECT_EQ(b->probe_offsets.empty(), !loaded);
  }
}

// Such a module's new text gets its probes without running (the process with the
// interpreter instruments it): the skipped tests' hits of its unchanged units land on them,
// and nothing is left out. Modules of the load plan are left to collection, and a run
// without line coverage places nothing.
TEST(ExcludedCoverage, ChangedModuleThisRunDoesNotLoadGetsItsProbesPlaced) {
  const std::string warning =
      "Line coverage of pkg/b.py recorded by baseline job j1 is left out: the file changed and this run did not "
      "load it";
  struct Case {
    const char* name;
    bool wants_lines;
    bool in_load_plan;
    bool placer_works;
    bool asked;   // place_probes was called for pkg/b.py
    bool placed;  // the tests' hits of pkg/b.py were carried
  };
  for (const Case& c : {Case{"placed", true, false, true, true, true},
                        Case{"placing fails", true, false, false, true, false},
                        Case{"in the load plan", true, true, true, false, false},
                        Case{"no line coverage", false, false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    World w(current_without_tests());  // pkg/b.py changed, unit 0 not
    if (c.wants_lines) w.want_lines();
    w.load(ProgramSpec{}, job_ref("j1"), true);
    for (int i = 0; i < 6; ++i) w.select(i).in_scope = true;
    if (c.in_load_plan) w.sel.load_plan.names.insert("pkg/b.py");
    pgraph::SourceModuleCore* b = w.live_module("pkg/b.py");
    ASSERT_NE(b, nullptr);
    const std::vector<pgraph::SourceOffset> text_probes = std::exchange(b->probe_offsets, {});
    if (c.placer_works) {
      w.lang.placer = [&](pgraph::SourceModuleCore& m) {
        m.probe_offsets = text_probes;
        return true;
      };
    }
    log::CaptureSink logs;
    copy_excluded_coverage(w.sel, w.lang);
    EXPECT_EQ(w.lang.placed, c.asked ? std::vector<std::string>{"pkg/b.py"} : std::vector<std::string>{});
    EXPECT_EQ(b->probe_offsets.empty(), !c.placed);
    // Test 0 (of pkg/a.py) also hit probe 0 of pkg/b.py, in unit 0, which did not change.
    const pgraph::CoverageSpan* t = w.live_test(0);
    ASSERT_NE(t, nullptr);
    auto hits = t->collector.probe_hits_by_mod.find(b);
    const bool carried = hits != t->collector.probe_hits_by_mod.end() && !hits->second.empty();
    EXPECT_EQ(carried, c.placed);
    const auto warnings = logs.messages(log::Level::Warning);
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), warning) != warnings.end(),
              c.wants_lines && !c.placed)
        << ::testing::PrintToString(warnings);
  }
}

}  // namespace
}  // namespace vorn::run
