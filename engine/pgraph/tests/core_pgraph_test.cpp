// The serializable graph: flat numbering, parent map, probe-hit normalisation, not-loaded
// files, and its stored form.
#include "pgraph/core_pgraph.h"

#include <gtest/gtest.h>

#include "merge_fixture.h"
#include "serde_util.h"

namespace vorn::pgraph {

// Stored shapes of "CorePGraph" with fields missing or added.
struct CoreWithoutOptional {
  std::vector<ModuleEnv*> module_envs;
  std::vector<SourceModuleCore*> modules;
  std::unordered_map<std::string, CoverageSpan*> spans;
  std::vector<ModuleCore*> bin_modules;
  JobRef* job = nullptr;
};
constexpr auto graph_serde_describe(std::type_identity<CoreWithoutOptional>) {
  using namespace graph_serde;
  // The record carries the name CorePGraph so that the reader takes these bytes for a stored
  // graph. This shape leaves out the not-loaded files and the global hits, which the reader must
  // then fill with empty containers.
  return record("CorePGraph", field<&CoreWithoutOptional::module_envs>("module_envs"),
                field<&CoreWithoutOptional::modules>("modules"), field<&CoreWithoutOptional::spans>("spans"),
                field<&CoreWithoutOptional::bin_modules>("bin_modules"), field<&CoreWithoutOptional::job>("job"));
}
struct CoreWithoutJob {
  std::vector<ModuleEnv*> module_envs;
  std::vector<SourceModuleCore*> modules;
  std::unordered_map<std::string, CoverageSpan*> spans;
  std::vector<ModuleCore*> bin_modules;
  uint32_t extra = 7;  // unknown to the reader
};
constexpr auto graph_serde_describe(std::type_identity<CoreWithoutJob>) {
  using namespace graph_serde;
  // The unknown field sits between two known ones, so the reader has to step over its value
  // correctly to reach modules. The job is left out, and unlike the containers it has no default
  // to fall back on.
  return record("CorePGraph", field<&CoreWithoutJob::module_envs>("module_envs"),
                field<&CoreWithoutJob::extra>("extra"), field<&CoreWithoutJob::modules>("modules"),
                field<&CoreWithoutJob::spans>("spans"), field<&CoreWithoutJob::bin_modules>("bin_modules"));
}

namespace {

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::StableAlloc;

struct Fixture {
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
};

TEST(CorePGraph, FlattenNumbering) {
  Fixture f;
  EXPECT_TRUE(f.g.core.flatten().modules.empty());  // nothing to number

  SourceModuleCore* a = add_source_module(f.g, f.env, {"a", "a.py", {0, 1, 1}, {"x", "y"}, 0});
  SourceModuleCore* b = add_source_module(f.g, f.env, {"b", "b.py", {0, 1}, {"z"}, 0});
  // Child scopes of b: their symbols follow b's own, depth first in insertion order.
  StableAlloc& ar = f.g.alloc();
  // The nested scope is added to C1 before C2 exists, and the expected names put deep ahead of
  // c2a. A breadth-first walk would give c1a, c2a, deep and fail.
  ScopeCore& c1 = b->inner->symtable.own_children.insert("C1", ScopeCore(ar));
  c1.defs.insert(&SymbolCore::create(ar, "c1a"));
  ScopeCore& c1c = c1.own_children.insert("inner", ScopeCore(ar));
  c1c.defs.insert(&SymbolCore::create(ar, "deep"));
  b->inner->symtable.own_children.insert("C2", ScopeCore(ar)).defs.insert(&SymbolCore::create(ar, "c2a"));

  FlatGraph flat = f.g.core.flatten();
  ASSERT_EQ(flat.modules, (std::vector<SourceModuleCore*>{a, b}));
  EXPECT_EQ(a->flat_index, 0u);
  EXPECT_EQ(b->flat_index, 1u);
  ASSERT_EQ(flat.units.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(flat.units[i]->flat_index, i);
  // Unit numbers run on across modules: a has three units, numbered 0 to 2, so the first unit of b
  // is number 3.
  EXPECT_EQ(flat.units[3], unit(b, 0));
  std::vector<std::string> names;
  for (size_t i = 0; i < flat.symbols.size(); ++i) {
    names.push_back(std::string(flat.symbols[i]->name));
    // Symbol numbers start at 1 while their positions in the vector start at 0, so the symbol
    // numbered n is found at symbols[n - 1]. Units and modules have no such shift.
    EXPECT_EQ(flat.symbols[i]->flat_index, i + 1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z", "c1a", "deep", "c2a"}));
}

TEST(CorePGraph, NormalizeCoverageAndNotLoaded) {
  Fixture f;
  SourceModuleCore* m = add_source_module(f.g, f.env, {"m", "m.py", {0, 1}, {}, 8});
  DepsCollector& uc = unit(m, 1)->ensure_collector(f.g.alloc());
  uc.probe_hits_by_mod[m] = {4, 2, 4, 7, 2};
  CoverageSpan* s = f.g.get_span("test", "t", 0);
  s->collector.probe_hits_by_mod[m] = {1, 1, 0};
  f.g.core.normalize_coverage();
  // The first occurrence of each probe is kept in its place: 4, 2, 4, 7, 2 becomes 4, 2, 7.
  // Sorting would give 2, 4, 7 and fail, so the order of first hits survives in unit collectors
  // and span collectors alike.
  EXPECT_EQ(uc.probe_hits_by_mod[m], (std::vector<uint32_t>{4, 2, 7}));
  EXPECT_EQ(s->collector.probe_hits_by_mod[m], (std::vector<uint32_t>{1, 0}));

  auto root = project_root();
  for (uint32_t lines : {10u, 0u, 4294967295u}) f.g.core.add_not_loaded({root, "x.py", lines});
  EXPECT_EQ(f.g.core.n_not_loaded(), 3u);
  // 10 + 0 + 4294967295 is 4294967305, which is past the largest 32-bit value. The total has to be
  // summed in a wider type than the line count of a single file, or it would wrap round to 9.
  EXPECT_EQ(f.g.core.n_not_loaded_lines(), 4294967305u);
}

// The three sources in their order; within the unit source modules in graph order and units
// in unit order; empty lists passed on; units without collectors skipped.
TEST(CorePGraph, HitListsInSourceOrder) {
  Fixture f;
  SourceModuleCore* a = add_source_module(f.g, f.env, {"a", "a.py", {0, 1, 1}, {}, 0});
  SourceModuleCore* b = add_source_module(f.g, f.env, {"b", "b.py", {0, 1}, {}, 0});
  CoverageSpan* s1 = f.g.get_span("test", "t1", 0);
  CoverageSpan* s2 = f.g.get_span("fixture", "db", 0);
  // Hits are filled in against the expected order on purpose: the later span before the earlier
  // one, module b's unit before module a's, and the global list last. A walk that followed the
  // order of recording would fail the comparison below.
  s2->collector.probe_hits_by_mod[a] = {9};
  s1->collector.probe_hits_by_mod[b] = {};
  unit(b, 1)->ensure_collector(f.g.alloc()).probe_hits_by_mod[a] = {5};
  unit(a, 2)->ensure_collector(f.g.alloc()).probe_hits_by_mod[b] = {3, 4};
  (void)unit(a, 0)->ensure_collector(f.g.alloc());  // a collector without hits
  f.g.core.global_hits[a] = {0, 1};

  using Src = CorePGraph::HitSource;
  std::vector<std::tuple<Src, SourceModuleCore*, std::vector<uint32_t>>> seen;
  f.g.core.for_each_hit_list([&](Src src, SourceModuleCore* m, const std::vector<uint32_t>& probes) {
    seen.emplace_back(src, m, probes);
  });
  using Row = std::tuple<Src, SourceModuleCore*, std::vector<uint32_t>>;
  // The module in a row is the one whose probes were hit, not the one that owns the collector. The
  // unit of a recorded hits in b, so its row names b, yet it comes first because a comes first in
  // the graph.
  EXPECT_EQ(seen, (std::vector<Row>{{Src::Global, a, {0, 1}},
                                    {Src::Unit, b, {3, 4}},
                                    {Src::Unit, a, {5}},
                                    {Src::Span, b, {}},
                                    {Src::Span, a, {9}}}));
}

TEST(CorePGraph, UnitParentMap) {
  Fixture f;
  SourceModuleCore* m = add_source_module(f.g, f.env, {"m", "m.py", {0, kUnitClass, 1, 1}, {}, 0});
  unit(m, 0)->child_units = {unit(m, 1)};
  unit(m, 1)->child_units = {unit(m, 2), unit(m, 3)};
  UnitParentMap parents = f.g.core.build_unit_parent_map();
  // Three of the four units are somebody's child. The root has no entry at all rather than a null
  // parent, so callers must look it up with a test for absence.
  EXPECT_EQ(parents.size(), 3u);
  EXPECT_EQ(parents.at(unit(m, 1)), unit(m, 0));
  EXPECT_EQ(parents.at(unit(m, 2)), unit(m, 1));
  EXPECT_EQ(parents.at(unit(m, 3)), unit(m, 1));
  EXPECT_FALSE(parents.contains(unit(m, 0)));
}

// Stored child lists come from outside: a cycle must end the walk, and a long chain must not
// exhaust the call stack (a recursive walk fails both).
TEST(CorePGraph, UnitParentMapSurvivesCyclesAndDeepChains) {
  Fixture f;
  SourceModuleCore* cyc = add_source_module(f.g, f.env, {"cyc", "cyc.py", {0, 1, 1}, {}, 0});
  unit(cyc, 0)->child_units = {unit(cyc, 1)};
  unit(cyc, 1)->child_units = {unit(cyc, 2)};
  // Unit 2 closes the cycle to unit 0 and also claims unit 1, which unit 0 already lists. Unit 1
  // thus has two possible parents, and the checks below leave open which one wins.
  unit(cyc, 2)->child_units = {unit(cyc, 0), unit(cyc, 1)};

  constexpr size_t kDepth = 300000;
  SourceModuleCore* deep = add_source_module(f.g, f.env, {"deep", "deep.py", std::vector<uint8_t>(kDepth, 1), {}, 0});
  for (size_t i = 0; i + 1 < kDepth; ++i) unit(deep, i)->child_units = {unit(deep, i + 1)};

  UnitParentMap parents = f.g.core.build_unit_parent_map();
  EXPECT_EQ(parents.at(unit(cyc, 0)), unit(cyc, 2));
  EXPECT_EQ(parents.at(unit(cyc, 2)), unit(cyc, 1));
  EXPECT_EQ(parents.at(unit(deep, kDepth - 1)), unit(deep, kDepth - 2));
  // All three units of the cycle have a parent, since even unit 0 is listed by unit 2. The chain
  // adds one entry for each unit but its first, so the total is 3 + 299999 = 300002.
  EXPECT_EQ(parents.size(), 3 + (kDepth - 1));
}

TEST(CorePGraphSerde, EmptyGraphBytesAndRoundTrip) {
  Fixture f;
  PGraph empty{StableAlloc::create(), test_job()};
  graph_serde::SerializeSession ss;
  std::vector<uint8_t> bytes = graph_serde::to_bytes(empty.core, ss);
  // Six empty containers (u32 counts), then the job as a new shared object.
  ASSERT_GT(bytes.size(), 25u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 25),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  DeserializeSession ds(StableAlloc::create());
  CorePGraph back = graph_serde::from_bytes<CorePGraph>(ds, bytes);
  EXPECT_EQ(back.modules.len() + back.module_envs.len() + back.bin_modules.len() + back.spans.len(), 0u);
  EXPECT_EQ(back.n_not_loaded(), 0u);
  EXPECT_TRUE(back.global_hits.empty());
  EXPECT_EQ(*back.job, *empty.core.job);
}

TEST(CorePGraphSerde, PopulatedGraphRoundTrip) {
  Fixture f;
  SourceModuleCore* a = add_source_module(f.g, f.env, {"pkg.a", "pkg/a.py", {0, 1}, {"x"}, 4});
  SourceModuleCore* b = add_source_module(f.g, f.env, {"pkg.b", "pkg/b.py", {0}, {"y"}, 2});
  f.g.add_import(*a->inner, *b->inner);
  a->inner->load_time = std::chrono::milliseconds(3);
  // The collector belongs to a unit of a but its hit is keyed by module b, so the stored form must
  // keep references between modules pointing at the right object after loading.
  unit(a, 0)->ensure_collector(f.g.alloc()).add_probe_hit(b, 1);
  CoverageSpan* t = f.g.get_span("test", "t1", 0x20);
  t->collector.add_callee(unit(b, 0));
  t->collector.add_symbol_read(symbol(a, "x"));
  t->result = SpanResult::Failed;
  f.g.core.add_not_loaded({project_root(), "never.py", 12});
  // The descending list shows that loading gives back the stored order. A reader or writer that
  // sorted probes would return 1, 3.
  f.g.core.global_hits[a] = {3, 1};
  f.g.add_bin_module(ModuleCore::create(f.g.alloc(), ModuleInit::with_alloc({"ext", f.env, 0}, f.g.alloc()),
                                        {testing::registry().named_root(), "ext"}, ModuleHash{}));

  DeserializeSession ds(StableAlloc::create());
  CorePGraph back = testing::store_and_load<CorePGraph>(ds, f.g.core);
  // The two graphs live in different arenas, so their pointers can't be compared. Both are turned
  // into text first, and the fields checked one by one below are compared by value.
  EXPECT_EQ(dump_graph(back), dump_graph(f.g.core));
  ASSERT_EQ(back.n_not_loaded(), 1u);
  EXPECT_EQ(back.not_loaded[0].rel_path, "never.py");
  EXPECT_EQ(back.not_loaded[0].lines, 12u);
  ASSERT_EQ(back.global_hits.size(), 1u);
  EXPECT_EQ(back.global_hits.begin()->second, (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(back.bin_modules.len(), 1u);
  EXPECT_EQ(back.job->pretty_id, "job-1");
}

TEST(CorePGraphSerde, AbsentFields) {
  PGraph src{StableAlloc::create(), test_job()};
  JobRef job = test_job();
  {
    DeserializeSession ds(StableAlloc::create());
    // The record holds a pointer to the local job, which therefore has to outlive the call that
    // stores it.
    CorePGraph g = testing::store_and_load<CorePGraph>(ds, CoreWithoutOptional{{}, {}, {}, {}, &job});
    EXPECT_EQ(g.n_not_loaded(), 0u);
    EXPECT_TRUE(g.global_hits.empty());
    EXPECT_EQ(*g.job, job);
  }
  {
    DeserializeSession ds(StableAlloc::create());
    EXPECT_EQ(testing::error_of([&] { testing::store_and_load<CorePGraph>(ds, CoreWithoutJob{}); }),
              "field job absent from decoded schema and has no Default");
  }
  {
    DeserializeSession ds(StableAlloc::create());
    EXPECT_EQ(testing::error_of([&] { testing::store_and_load<CorePGraph>(ds, uint32_t{5}); }),
              "cannot map u32 to struct CorePGraph");
  }
}

}  // namespace
}  // namespace vorn::pgraph
