// The live graph: flag merges, span lookup with and without a delta, finishing provisional
// spans, merged probe hits, environments, imports and the delta's life.
#include "pgraph/pgraph.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "merge_fixture.h"
#include "serde_util.h"

namespace vorn::pgraph {

// A stored "PGraphDelta" of an older shape: no module_deps, own_spans or global_hits.
struct DeltaWithoutMaps {
  // Both lists hold raw pointers, so the environments and spans put here must outlive the store
  // call. The graph that made them owns them.
  std::vector<ModuleEnv*> module_envs;
  std::vector<CoverageSpan*> spans;
};
// The std::type_identity parameter is only a tag that selects this overload. Since
// DeltaWithoutMaps is a template argument of it, argument-dependent lookup finds the function in
// the struct's own namespace.
constexpr auto graph_serde_describe(std::type_identity<DeltaWithoutMaps>) {
  using namespace graph_serde;
  // The record takes the name of the real delta type, not of this struct, so that the result can
  // be loaded as a PGraphDelta.
  return record("PGraphDelta", field<&DeltaWithoutMaps::module_envs>("module_envs"),
                field<&DeltaWithoutMaps::spans>("spans"));
}

namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace pgraph_test {
// The pointer unit() of the merge tests, not the select tests' reference one.
using merge_testing::unit;

using namespace merge_testing;
using graph_serde::StableAlloc;

// The low five bits hold the scope and 0x60 the mode, and each is replaced on its own. For
// 0x800032 with 0x54, scope 0x12 gives way to 0x14 and mode 0x20 to 0x40, while the high bit
// 0x800000 stays, which makes 0x800054.
TEST(PGraph, FlagMerge) {
  struct Case {
    const char* label;
    uint64_t word, f, want;
  };
  // Replacing a scope or mode also decides what happens to the bits above 23. 0x1000000 and
  // 0x2000000 survive only if both sides have them, 0x4000000 survives if either side has it, and
  // bit 32 is dropped. With f = 0x400000 there is no scope or mode to replace, so the merge is a
  // plain OR and bit 32 stays.
  const Case cases[] = {
      {"mode replaces mode, keeps scope and sub-span", 0x10011, 0x40, 0x10051},
      {"scope replaces scope", 0x10011, 0x13, 0x10013},
      {"remote bit only: all bits kept", 0x10011, 0x400000, 0x410011},
      {"remote bit on a provisional span", 0x40, 0x400000, 0x400040},
      {"nothing to merge", 0x10011, 0, 0x10011},
      {"scope outside 16..20 is no scope", 0x10011, 0x05, 0x10011},
      {"either replacement drops bits beyond 23", 0x1'0001'0011, 0x40, 0x10051},
      {"without replacement high bits stay", 0x1'0000'0011, 0x400000, 0x1'0040'0011},
      {"scope and mode together", 0x800032, 0x54, 0x800054},
      {"self-timed and remote survive a replacement", 0xC10011, 0x20, 0xC10031},
      // A record names its line reads only if every record merged into it did.
      {"line reads in both survive a replacement", 0x1010011, 0x1000040, 0x1010051},
      {"line reads in the word only: dropped", 0x1010011, 0x40, 0x10051},
      {"line reads in the new flags only: not added", 0x10011, 0x1000040, 0x10051},
      // So with watching the processes started; a process one record started is the span's.
      {"watched in both survive a replacement", 0x2010011, 0x2000040, 0x2010051},
      {"watched in the word only: dropped", 0x2010011, 0x40, 0x10051},
      {"started in the word: kept through a replacement", 0x4010011, 0x40, 0x4010051},
      {"started in the new flags: added", 0x2010011, 0x6000000, 0x6010011},
  };
  for (const Case& c : cases) {
    // The label is added to a failure message, as the hex values alone would not tell which rule
    // broke.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(merge_span_flags(c.word, c.f), c.want);
  }
}

TEST(PGraph, GetSpanWithAndWithoutDelta) {
  PGraph worker{StableAlloc::create(), test_job()};
  worker.enable_delta();
  worker.enable_delta();  // a second call keeps the delta
  CoverageSpan* t = worker.get_span("test", "t1", 0x20);
  EXPECT_EQ(worker.get_span("test", "t1", 0x11), t);
  // The second lookup merged its flags into the stored span: mode 0x20 from the first call and
  // scope 0x11 from the second give 0x31.
  EXPECT_EQ(t->flags, 0x31u);
  EXPECT_EQ(t->collector.label, "test:t1");
  // With a delta, a test span lives in own_spans alone. It enters neither the graph's span table
  // nor the delta's list of graph spans.
  EXPECT_EQ(worker.delta->own_spans.size(), 1u);
  EXPECT_FALSE(worker.core.spans.contains_key("test:t1"));
  EXPECT_TRUE(worker.delta->spans.empty());
  // A fixture span takes the other path: the graph stores it and the delta only lists the pointer.
  CoverageSpan* fx = worker.get_span("fixture", "db", 0x31);
  EXPECT_TRUE(worker.core.spans.contains_key("fixture:db"));
  EXPECT_EQ(worker.delta->spans, std::vector<CoverageSpan*>{fx});

  // Without enable_delta() there are no own_spans, so the test span goes into the graph itself
  // under "test:t1".
  PGraph single{StableAlloc::create(), test_job()};
  CoverageSpan* s = single.get_span("test", "t1", 0);
  EXPECT_EQ(single.get_span("test", "t1", 0), s);
  EXPECT_EQ(single.core.spans.get("test:t1")->get(), s);
  EXPECT_EQ(s->result, SpanResult::NotSet);
  EXPECT_EQ(s->typ, "test");
}

TEST(PGraph, FinishProvisionalSpans) {
  PGraph g{StableAlloc::create(), test_job()};
  g.enable_delta();
  ModuleEnv* env = add_env(g);
  SourceModuleCore* m = add_source_module(g, env, {"m", "m.py", {0, 1}, {"v"}, 0});
  // Builds a fresh span per call, because finishing consumes it. Mode 0x60 marks it as anonymous,
  // in contrast to the 0x40 span further down. The callee is what varies between calls, while the
  // symbol read stays the same.
  auto anon = [&](uint64_t extra_flags, CodeUnit* u) {
    CoverageSpan s = CoverageSpan::create(g.alloc(), "setup", "prep", 0x60 | extra_flags, "prep");
    if (u != nullptr) s.collector.add_callee(u);
    s.collector.add_symbol_read(symbol(m, "v"));
    return s;
  };
  log::CaptureSink logs;
  // The second argument is the number that becomes the name's suffix, here "prep#7". It is used
  // only if the span is really stored: the next call passes 8 and gets this span back, so no
  // "prep#8" appears.
  CoverageSpan* first = g.finish_provisional_span(anon(0, unit(m, 1)), 7);
  EXPECT_EQ(first->name, "prep#7");
  EXPECT_EQ(first->collector.has_deps, 1);
  EXPECT_TRUE(g.core.spans.contains_key("setup:prep#7"));
  // The same dependencies: the first span stands for the second.
  EXPECT_EQ(g.finish_provisional_span(anon(0, unit(m, 1)), 8), first);
  // Other dependencies: a span of its own.
  CoverageSpan* other = g.finish_provisional_span(anon(0, unit(m, 0)), 9);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->name, "prep#9");
  // Remote calls: never deduplicated, always numbered.
  CoverageSpan* r1 = g.finish_provisional_span(anon(kSpanRemoteCalls, unit(m, 1)), 10);
  CoverageSpan* r2 = g.finish_provisional_span(anon(kSpanRemoteCalls, unit(m, 1)), 11);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(r2->name, "prep#11");
  // Only first and other have a digest entry. The two spans with remote calls are left out, which
  // is why r2 could not be matched to r1 despite equal dependencies.
  EXPECT_EQ(g.spans_by_digest.len(), 2u);
  // Five spans were finished but four are listed, in order of creation, since the one that matched
  // first added nothing.
  EXPECT_EQ(g.delta->spans, (std::vector<CoverageSpan*>{first, other, r1, r2}));
  EXPECT_EQ(logs.messages().front(), "Creating anonymous span: setup:prep");

  // A provisional span keeps its name; a second one under the same key yields the first.
  CoverageSpan p = CoverageSpan::create(g.alloc(), "request", "/x", 0x40, "/x");
  // Mode 0x40 means the name is already final, so the number 1 is ignored.
  CoverageSpan* px = g.finish_provisional_span(std::move(p), 1);
  EXPECT_EQ(px->name, "/x");
  EXPECT_EQ(px->collector.has_deps, 0);  // nothing recorded
  EXPECT_EQ(g.finish_provisional_span(CoverageSpan::create(g.alloc(), "request", "/x", 0x40, "/x"), 2), px);
}

TEST(PGraph, MergeGlobalHits) {
  PGraph live{StableAlloc::create(), test_job()};
  PGraph src{StableAlloc::create(), test_job()};
  WorkspaceLoader loader(live);
  PGraphMap map(live, loader, true);
  ModuleSpec spec{"m", "m.py", {0}, {}, 5};
  SourceModuleCore* target = add_source_module(live, add_env(live), spec);
  ModuleEnv* src_env = add_env(src);
  SourceModuleCore* s = add_source_module(src, src_env, spec);
  SourceModuleCore* unmapped = add_source_module(src, src_env, {"u", "u.py", {0}, {}, 1});
  // Merging translates source modules to live ones through the map, so this call must come before
  // merge_global_hits(). The module u is left unmapped on purpose, and its hits are dropped.
  ASSERT_EQ(map.map_new_file_mod(*s), target);

  GlobalHits hits;
  // The last value of the spec gives m five probes, so 9 lies past the end, and 3 is there twice
  // to show that repeats are dropped.
  hits[s] = {3, 3, 9};
  hits[unmapped] = {0};
  live.merge_global_hits(map, std::move(hits));
  EXPECT_EQ(live.core.global_hits.at(target), (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(live.core.global_hits.size(), 1u);
  const std::vector<bool>& bits = live.hit_bits.at(target);
  // The bit vector grew from the five probes to 10 so that index 9 fits.
  ASSERT_EQ(bits.size(), 10u);
  for (size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(bits[i], i == 3 || i == 9) << i;

  GlobalHits more;
  // 9 already has its bit and is skipped, while 1 is appended. The list therefore keeps the order
  // of first arrival, 3, 9, 1, and is not sorted.
  more[s] = {9, 1};
  live.merge_global_hits(map, std::move(more));
  EXPECT_EQ(live.core.global_hits.at(target), (std::vector<uint32_t>{3, 9, 1}));
}

// Numbers far beyond a module's probes come only from damaged data; they are merged like any
// other, without a bit vector as long as the number.
TEST(PGraph, MergeGlobalHitsFarBeyondTheProbes) {
  PGraph live{StableAlloc::create(), test_job()};
  PGraph src{StableAlloc::create(), test_job()};
  WorkspaceLoader loader(live);
  PGraphMap map(live, loader, true);
  ModuleSpec spec{"m", "m.py", {0}, {}, 5};
  SourceModuleCore* target = add_source_module(live, add_env(live), spec);
  SourceModuleCore* s = add_source_module(src, add_env(src), spec);
  ASSERT_EQ(map.map_new_file_mod(*s), target);

  GlobalHits hits;
  hits[s] = {0xFFFFFFFF, 3, 0xFFFFFFFF, 70000, 3};
  live.merge_global_hits(map, std::move(hits));
  EXPECT_EQ(live.core.global_hits.at(target), (std::vector<uint32_t>{0xFFFFFFFF, 3, 70000}));
  // Neither 70000 nor 0xFFFFFFFF got a bit, so the vector keeps the length of the five probes.
  // Their repeats are still dropped, so that check cannot rest on the bits alone.
  EXPECT_EQ(live.hit_bits.at(target).size(), 5u);

  GlobalHits more;
  more[s] = {70000, 8, 65535, 0xFFFFFFFF};
  live.merge_global_hits(map, std::move(more));
  EXPECT_EQ(live.core.global_hits.at(target), (std::vector<uint32_t>{0xFFFFFFFF, 3, 70000, 8, 65535}));
  // 65535 does get a bit and stretches the vector to 65536 entries, while 70000 stays without one.
  EXPECT_EQ(live.hit_bits.at(target).size(), 65536u);
}

TEST(PGraph, EnvironmentsModulesAndImports) {
  PGraph g{StableAlloc::create(), test_job()};
  g.enable_delta();
  ModuleEnv* env = add_env(g);
  // Taken before the change below, because an environment is looked up by its hash and a new
  // import directory alters that hash.
  const u128 old_hash = env->hash();
  EXPECT_EQ(g.find_env(old_hash), env);
  g.add_env_import_dir(*env, ImportDir{"lib", project_root()});
  // The index entry has to move along with the hash: the old key must no longer lead to the
  // environment, and the new one must.
  EXPECT_EQ(g.find_env(old_hash), nullptr);
  EXPECT_EQ(g.find_env(env->hash()), env);
  EXPECT_EQ(g.delta->module_envs, std::vector<ModuleEnv*>{env});  // the new directory is not told

  SourceModuleCore* a = add_source_module(g, env, {"a", "a.py", {0}, {}, 0});
  SourceModuleCore* b = add_source_module(g, env, {"b", "b.py", {0}, {}, 0});
  EXPECT_EQ(g.find_module({project_root(), "a.py"}), ModuleCoreRef::source(a));
  // A module's key is its root together with its path, so the same "a.py" under another root is
  // not found.
  EXPECT_EQ(g.find_module({testing::registry().fs_root(), "a.py"}), std::nullopt);
  ModuleCore* bin = g.add_bin_module(ModuleCore::create(g.alloc(), ModuleInit::with_alloc({"ext", env, 0}, g.alloc()),
                                                        {testing::registry().named_root(), "ext"}, ModuleHash{}));
  EXPECT_EQ(g.find_module({testing::registry().named_root(), "ext"}), std::nullopt);  // not registered yet
  // add_bin_module() alone does not make the module findable by path; that takes this second call.
  g.add_module(ModuleCoreRef::binary(bin));
  EXPECT_EQ(g.find_module({testing::registry().named_root(), "ext"})->core(), bin);
  EXPECT_EQ(g.delta->bin_modules, std::vector<ModuleCore*>{bin});

  g.add_import(*a->inner, *a->inner);  // self-import: nothing
  g.add_import(*a->inner, *b->inner);
  g.add_import(*a->inner, *b->inner);  // old edge: the delta is not told again
  EXPECT_TRUE(a->inner->imported_mods.contains(b->inner));
  EXPECT_EQ(a->inner->imported_mods.size(), 1u);
  ASSERT_EQ(g.delta->module_deps.size(), 1u);
  EXPECT_EQ(g.delta->module_deps.at(a->inner).size(), 1u);
  // Clearing empties the delta's edges but leaves imported_mods in the graph. That set is what
  // shows the next add_import() that the edge is old.
  g.delta->clear();
  g.add_import(*a->inner, *b->inner);
  EXPECT_TRUE(g.delta->module_deps.empty());  // an edge is sent in one delta only
}

TEST(PGraphDeath, ModuleRegisteredTwice) {
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  add_source_module(g, env, {"a", "a.py", {0}, {}, 0});
  // The path is the key, so a different name does not help: a2 collides with a over "a.py".
  // EXPECT_DEATH runs the statement in a child process, which keeps the abort away from the test
  // program.
  EXPECT_DEATH(add_source_module(g, env, {"a2", "a.py", {0}, {}, 0}),
               "fatal: Module already exists by path: ProjectUri\\(.*\\):a.py prev=a new=a2");
}

TEST(PGraphDelta, ClearReleasesWhatWasSent) {
  PGraph g{StableAlloc::create(), test_job()};
  g.enable_delta();
  ModuleEnv* env = add_env(g);
  // The test now puts something in several parts of the delta, so that is_empty() after clear()
  // has something to prove.
  SourceModuleCore* m = add_source_module(g, env, {"m", "m.py", {0, 1}, {}, 2});
  g.delta->modules.push_back(m);
  unit(m, 0)->ensure_collector(g.alloc()).add_callee(unit(m, 1));
  CoverageSpan* fx = g.get_span("fixture", "db", 0x20);
  fx->collector.add_callee(unit(m, 0));
  CoverageSpan* t = g.get_span("test", "t", 0x20);
  t->collector.add_callee(unit(m, 0));
  g.delta->global_hits[m] = {1};
  // A test span added twice: the stored one is kept.
  EXPECT_EQ(g.delta->add_own_span("test:t", CoverageSpan::create(g.alloc(), "test", "t", 0, "x")), t);

  g.delta->clear();
  EXPECT_TRUE(g.delta->is_empty());
  // fx is still valid here because the graph holds the span; only its recorded dependencies are
  // gone. t is not read again, since it belonged to the delta's own spans.
  EXPECT_TRUE(fx->collector.empty());
  EXPECT_TRUE((*unit(m, 0)->collector)->empty());
  EXPECT_TRUE(g.core.spans.contains_key("fixture:db"));  // the span stays in the graph
  // Test spans start afresh after a flush.
  CoverageSpan* t2 = g.get_span("test", "t", 0x20);
  // A span kept over the flush would still list unit 0 as a callee here.
  EXPECT_TRUE(t2->collector.empty());
}

TEST(PGraphDelta, StoredFormDefaults) {
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  graph_serde::DeserializeSession ds(StableAlloc::create());
  // Only two of the fields are in the stored record. Loading must accept that and leave the others
  // empty.
  PGraphDelta d = testing::store_and_load<PGraphDelta>(ds, DeltaWithoutMaps{{env}, {}});
  EXPECT_EQ(d.module_envs.size(), 1u);
  EXPECT_TRUE(d.module_deps.empty() && d.own_spans.empty() && d.global_hits.empty() && d.modules.empty());
  graph_serde::DeserializeSession ds2(StableAlloc::create());
  // A bare number is no record at all, so unlike a missing field it is an error. The load gets a
  // session of its own, apart from the one that holds d.
  EXPECT_EQ(testing::error_of([&] { testing::store_and_load<PGraphDelta>(ds2, uint32_t{1}); }),
            "cannot map u32 to struct PGraphDelta");
}

TEST(PGraphDelta, ModulesListedTwiceAreWrittenOnce) {
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  SourceModuleCore* m = add_source_module(g, env, {"m", "m.py", {0}, {}, 0});
  // This delta is built by hand and belongs to no graph, so the repeated pointer reaches the
  // writer as it is.
  PGraphDelta d;
  d.modules = {m, m};
  graph_serde::SerializeSession ss;
  graph_serde::DeserializeSession ds(StableAlloc::create());
  PGraphDelta back = graph_serde::from_bytes<PGraphDelta>(ds, graph_serde::to_bytes(d, ss));
  // The repeat is dropped on the way through the bytes, so a reader does not meet the same module
  // twice.
  ASSERT_EQ(back.modules.size(), 1u);
  EXPECT_EQ(back.modules[0]->inner->name, "m");
  merge_testing::drop_unowned(ds);
}

}  // namespace pgraph_test
}  // namespace
}  // namespace vorn::pgraph
