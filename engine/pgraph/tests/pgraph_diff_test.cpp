#include "pgraph/pgraph_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "select_fixture.h"

namespace vorn::pgraph {
namespace {

using testing::SelectFixture;
using testing::unit;
using testing::UnitSpec;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr uint32_t kNone = kDeletedOrdinal;

TEST(PGraphDiff, HunksRelocationAndOrdinals) {
  struct Case {
    const char* label;
    std::vector<UnitSpec> base, current;
    uint32_t size;
    std::vector<DiffHunk> hunks;
    std::vector<uint32_t> cur_to_base, base_to_cur;
    std::vector<std::pair<uint32_t, uint32_t>> base_positions;  // (start, line) after relocation
  };
  const Case cases[] = {
      {"unit inserted in the middle",
       {{1, 0, 0}, {2, 10}, {3, 20}},
       {{1, 0, 0}, {2, 10}, {9, 20}, {3, 30}},
       40,
       {{{2, 2}, {2, 3}}},
       {0, 1, kNone, 2},
       {0, 1, 3},
       {{0, 1}, {10, 2}, {30, 4}}},
      {"unit removed at the start takes offset 0 and line 1",
       {{1, 0, 0}, {2, 10}, {3, 20}},
       {{2, 5}, {3, 15}},
       25,
       {{{0, 1}, {0, 0}}},
       {1, 2},
       {kNone, 0, 1},
       {{0, 1}, {5, 1}, {15, 2}}},
      {"two units replaced by three: two modified, one added",
       {{1, 0, 0}, {2, 10}, {3, 20}, {4, 30}},
       {{1, 0, 0}, {5, 10}, {6, 20}, {7, 30}, {4, 40}},
       50,
       {{{1, 3}, {1, 4}}},
       {0, kNone, kNone, kNone, 3},
       {0, kNone, kNone, 4},
       {{0, 1}, {10, 2}, {20, 3}, {40, 5}}},
      {"three units replaced by one: the extra removed units follow the modified one",
       {{1, 0, 0}, {2, 10}, {3, 20}, {4, 30}, {5, 40}},
       {{1, 0, 0}, {8, 10}, {5, 20}},
       30,
       {{{1, 4}, {1, 2}}},
       {0, kNone, 4},
       {0, kNone, kNone, kNone, 2},
       {{0, 1}, {10, 2}, {10, 2}, {10, 2}, {20, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SelectFixture fx;
    SourceModuleCore* b = fx.base_module("m", "m.py", 1, 60, c.base);
    SourceModuleCore* cur = fx.live_module("m", "m.py", 2, c.size, c.current);
    fx.prepare();
    ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
    EXPECT_EQ(fx.diff->module_diffs[0].baseline, b);
    EXPECT_EQ(fx.diff->module_diffs[0].units.hunks, c.hunks);
    EXPECT_EQ(fx.diff->unit_maps[0].baseline_ordinals, c.cur_to_base);
    EXPECT_EQ(fx.diff->map.mappers.at(b->inner).ordinals, c.base_to_cur);
    for (size_t i = 0; i < c.base_positions.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(unit(b, i).start, SourceOffset(c.base_positions[i].first));
      EXPECT_EQ(unit(b, i).start_line, c.base_positions[i].second);
    }
    EXPECT_EQ(b->size, cur->size);
    EXPECT_EQ(b->num_lines, cur->num_lines);
    // The mapping now follows the diff: unchanged units map to their counterparts, the
    // others to nothing.
    for (size_t i = 0; i < b->units.len(); ++i) {
      CodeUnit* mapped = fx.diff->map.map_unit(unit(b, i), true);
      if (c.base_to_cur[i] == kNone) {
        EXPECT_EQ(mapped, nullptr);
      } else {
        EXPECT_EQ(mapped, &unit(cur, c.base_to_cur[i]));
      }
    }
  }
}

TEST(PGraphDiff, ReportCountersLoadTimeAndEnvironments) {
  SelectFixture fx;
  fx.base.module_envs.push_box(ModuleEnv(*fx.base_side.arena));
  auto [same_b, same_c] = fx.both("same", "same.py", 3, 10, {{1, 0, 0}});
  SourceModuleCore* changed_b = fx.base_module("changed", "changed.py", 4, 20, {{1, 0, 0}, {2, 10}});
  fx.live_module("changed", "changed.py", 5, 20, {{1, 0, 0}, {7, 10}});
  same_b->inner->load_time = std::chrono::nanoseconds(1234);
  changed_b->inner->load_time = std::chrono::nanoseconds(0);
  fx.prepare();

  // Every baseline environment is made known, in order, before anything is compared.
  ASSERT_GE(fx.loader.ensured.size(), 2u);
  EXPECT_EQ(fx.loader.ensured[0], fx.diff->baseline.module_envs.get(0)->get());
  EXPECT_EQ(fx.loader.ensured[1], fx.diff->baseline.module_envs.get(1)->get());
  EXPECT_EQ(same_c->inner->load_time, std::chrono::nanoseconds(1234));
  const BaselineReport& r = fx.walker->report;
  EXPECT_EQ(r.same_hash_modules, 1u);
  EXPECT_EQ(r.same_units_modules, 1u);
  EXPECT_EQ(r.changes, 2u);
  EXPECT_EQ(fx.unchanged, (RelPathSet{"same.py"}));
}

TEST(PGraphDiff, TraceLinePerHunk) {
  SelectFixture fx;
  fx.base_module("m", "m.py", 1, 30, {{1, 0, 0}, {2, 10}, {3, 20}});
  fx.live_module("m", "m.py", 2, 35, {{1, 0, 0}, {8, 10}, {9, 25}, {3, 30}});
  vorn::log::CaptureSink logs;
  fx.prepare();
  EXPECT_THAT(logs.messages(), Contains("Code Diff: 1->2 units: m.py[10..30)"));
}

TEST(PGraphDiff, UnitRangeToSourceRange) {
  SelectFixture fx;
  SourceModuleCore* m = fx.live_module("m", "m.py", 1, 40, {{1, 0, 0}, {2, 10}, {3, 25}});
  struct Case {
    const char* label;
    uint32_t start, end;
    SourceRange want;
  } cases[] = {
      {"one unit", 1, 2, {SourceOffset(10), SourceOffset(25)}},
      {"up to the last unit ends at the size", 1, 3, {SourceOffset(10), SourceOffset(40)}},
      {"empty range inside", 2, 2, {SourceOffset(25), SourceOffset(25)}},
      {"end 0 is empty at the start", 0, 0, {SourceOffset(0), SourceOffset(0)}},
      {"empty range at the end gives the size twice", 3, 3, {SourceOffset(40), SourceOffset(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(unit_range_to_source_range(c.start, c.end, m->units), c.want);
  }
  EXPECT_DEATH(unit_range_to_source_range(4, 4, m->units), "fatal: index out of bounds");
  SourceModuleCore* empty = fx.live_module("e", "e.py", 1, 0, {});
  EXPECT_DEATH(unit_range_to_source_range(0, 0, empty->units), "fatal: index out of bounds");
}

TEST(PGraphDiffDeathTest, CurrentUnitsOutOfOrderAreFatal) {
  // Unchanged baseline units take current starts that decrease.
  EXPECT_DEATH(
      {
        SelectFixture fx;
        fx.base_module("m", "pkg/m.py", 1, 30, {{1, 0, 0}, {2, 10}, {3, 20}});
        fx.live_module("m", "pkg/m.py", 1, 30, {{1, 0, 0}, {2, 20}, {3, 10}});
        fx.prepare();
      },
      "fatal: Invalid unit range in pkg/m.py");
  // The last unit starts after the current module's end: each unit is listed first.
  EXPECT_DEATH(
      {
        SelectFixture fx;
        vorn::log::set_min_level(vorn::log::Level::Debug);
        fx.base_module("m", "pkg/m.py", 1, 30, {{1, 0, 0}, {2, 10}});
        fx.live_module("m", "pkg/m.py", 1, 5, {{1, 0, 0}, {2, 10}});
        fx.prepare();
      },
      "ok  0: 0:10(.|\n)*BAD 1: 10:5(.|\n)*fatal: Invalid unit range in pkg/m.py");
}

// Hits recorded against a module's old text are carried onto its new probes unit by
// unchanged unit, or dropped; never applied by their old numbers.
TEST(PGraphDiff, ProbeHitsOfAChangedModuleAreRenumbered) {
  auto offsets = [](std::initializer_list<uint32_t> v) {
    std::vector<SourceOffset> out;
    for (uint32_t o : v) out.push_back(SourceOffset(o));
    return out;
  };
  // Old text: body [0,10), f [10,20), g [20,30), h [30,40); functions are instrumented before
  // the body, so the body's probes are numbered last.
  const std::vector<UnitSpec> base_units{{1, 0, 0}, {2, 10}, {3, 20}, {4, 30}};
  const std::vector<SourceOffset> base_probes = offsets({10, 15, 20, 25, 30, 35, 0, 5});
  const std::vector<uint32_t> stored_hits{0, 1, 2, 4, 5, 6, 7, 40};
  struct Case {
    const char* label;
    uint8_t live_tag;  // 1: the same text as the baseline's
    std::vector<UnitSpec> live_units;
    std::vector<SourceOffset> live_probes;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // g gains a statement: every later probe number moves by one. f, h and the body keep
      // their hits under the new numbers, g's are dropped (its tests run again).
      {"statement inserted into g",
       2,
       {{1, 0, 0}, {2, 10}, {9, 20}, {4, 40}},
       offsets({10, 15, 20, 25, 30, 40, 45, 0, 5}),
       {0, 1, 5, 6, 7, 8}},
      // Same units by hash, but h's text now places three probes: its hits cannot be lined up.
      {"unchanged unit with another probe count",
       2,
       {{1, 0, 0}, {2, 10}, {3, 20}, {4, 30}},
       offsets({10, 15, 20, 25, 30, 33, 36, 0, 5}),
       {0, 1, 2, 7, 8}},
      {"live module without probes yet", 2, base_units, {}, {}},
      // The same text: numbers are kept as they are, whatever the live module holds so far.
      {"same text", 1, base_units, {}, {0, 1, 2, 4, 5, 6, 7, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SelectFixture fx;
    SourceModuleCore* b = fx.base_module("m", "m.py", 1, 40, base_units);
    b->probe_offsets = base_probes;
    SourceModuleCore* cur = fx.live_module("m", "m.py", c.live_tag, 50, c.live_units);
    cur->probe_offsets = c.live_probes;
    fx.prepare();
    DepsCollector stored("baseline.test");
    stored.probe_hits_by_mod[b] = stored_hits;
    DepsCollector live("live.test");
    live.take_from_mapped(fx.diff->map, stored, false);
    std::vector<uint32_t> got;
    if (auto it = live.probe_hits_by_mod.find(cur); it != live.probe_hits_by_mod.end()) got = it->second;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fx.diff->map.renumbers_probes(*b), c.live_tag != 1);
  }
}

}  // namespace
}  // namespace vorn::pgraph
