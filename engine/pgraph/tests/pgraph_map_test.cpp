// Merging graphs of other processes into the live graph: the worker -> master message flow,
// mapping rules and their reports, application bundles, and data that must not stop the
// master (mismatched units, ordinals out of range, cyclic and deep span chains, damaged
// deltas).
#include "pgraph/pgraph_map.h"

#include <gtest/gtest.h>

#include <optional>


#include "base/log.h"
#include "merge_fixture.h"
#include "serde_util.h"

#if defined(VORN_TEST_ASAN)
// The sanitizer allocator's count (declared here: GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vorn::pgraph {

// A stored "FatDepsCollector" of an older shape without spans.
struct BundleWithoutSpans {
  std::vector<ModuleEnv*> module_envs;
  std::vector<SourceModuleCore*> modules;
};
constexpr auto graph_serde_describe(std::type_identity<BundleWithoutSpans>) {
  using namespace graph_serde;
  return record("FatDepsCollector", field<&BundleWithoutSpans::module_envs>("module_envs"),
                field<&BundleWithoutSpans::modules>("modules"));
}

namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace pgraph_map_test {
// The pointer unit() of the merge tests, not the select tests' reference one.
using merge_testing::unit;

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;
using Bytes = std::vector<uint8_t>;

const ModuleSpec kA{"pkg.a", "pkg/a.py", {0, kUnitFunction, kUnitClass, kUnitFunction}, {"f", "C"}, 6};
const ModuleSpec kB{"pkg.b", "pkg/b.py", {0, kUnitFunction}, {"g"}, 4};
const ModuleSpec kC{"pkg.c", "pkg/c.py", {0, kUnitFunction}, {"h"}, 3};

// ---- one process's recording, replayed as a worker (sending) or as a single process ----

struct Recording {
  PGraph g{StableAlloc::create(), test_job()};
  SerializeSession ss;
  std::vector<Bytes> messages;
  std::vector<std::vector<uint64_t>> snapshots;  // writer state after each message

  // The sender's flush: the first message is the whole graph, later ones the delta, with
  // every span that gained coverage written again in full.
  void flush(int n, const GlobalHits& hits) {
    if (!g.delta) return;  // a single process sends nothing
    if (n == 1) {
      messages.push_back(graph_serde::to_bytes(g.core, ss));
    } else {
      for (auto it = g.core.spans.iter().iter(); auto* e = it.next();) {
        CoverageSpan* s = e->value.get();
        if (!s->collector.empty() && std::find(g.delta->spans.begin(), g.delta->spans.end(), s) == g.delta->spans.end())
          g.delta->spans.push_back(s);
      }
      for (CoverageSpan* s : g.delta->spans) ss.forget(graph_serde::type_key<CoverageSpan>(), s);
      g.delta->global_hits = hits;
      messages.push_back(graph_serde::to_bytes(*g.delta, ss));
    }
    snapshots.push_back(ss.take_state_snapshot());
    g.delta->clear();
  }

  void run(bool worker) {
    if (worker) g.enable_delta();
    ModuleEnv* env = add_env(g);
    SourceModuleCore* a = add_source_module(g, env, kA);
    SourceModuleCore* b = add_source_module(g, env, kB);
    if (g.delta) g.delta->modules = {a, b};
    StableAlloc& ar = g.alloc();
    a->inner->load_time = std::chrono::milliseconds(5);
    DepsCollector& body = unit(a, 0)->ensure_collector(ar);
    body.add_callee(unit(a, 1));
    body.add_probe_hit(a, 0);
    body.add_probe_hit(a, 2);
    body.add_probe_hit(a, 0);
    body.add_symbol_write(symbol(a, "f"));
    DepsCollector& cls = unit(a, 2)->ensure_collector(ar);
    cls.add_callee(unit(b, 1));
    cls.add_symbol_read(symbol(b, "g"));
    cls.add_probe_hit(b, 1);
    g.add_import(*a->inner, *b->inner);
    CoverageSpan* fx = g.get_span("fixture", "db", 0x31);
    fx->collector.add_callee(unit(b, 1));
    fx->collector.add_probe_hit(b, 3);
    fx->collector.has_deps = 1;
    flush(1, {});

    CoverageSpan* t1 = g.get_span("test", "t1", 0x20);
    t1->collector.add_callee(unit(a, 1));
    t1->collector.add_recursive_callee(unit(a, 3));
    t1->collector.add_symbol_read(symbol(a, "f"));
    t1->collector.add_probe_hit(a, 1);
    t1->collector.add_probe_hit(a, 1);
    t1->collector.add_called_span(fx);
    t1->result = SpanResult::Ok;
    t1->elapsed = std::chrono::milliseconds(2);
    auto prep = [&] {
      CoverageSpan s = CoverageSpan::create(ar, "setup", "prep", 0x60, "prep");
      s.collector.add_callee(unit(b, 0));
      s.collector.add_symbol_read(symbol(b, "g"));
      return s;
    };
    CoverageSpan* anon = g.finish_provisional_span(prep(), 7);
    t1->collector.add_called_span(anon);
    fx->collector.add_probe_hit(b, 2);
    SourceModuleCore* c = add_source_module(g, env, kC);
    if (g.delta) g.delta->modules.push_back(c);
    unit(c, 0)->ensure_collector(ar).add_probe_hit(c, 0);
    g.add_import(*c->inner, *a->inner);
    GlobalHits h2;
    h2[a] = {2, 0, 2};
    flush(2, h2);

    CoverageSpan* t2 = g.get_span("test", "t2", 0x20);
    t2->collector.add_callee(unit(c, 1));
    t2->collector.add_symbol_write(symbol(c, "h"));
    EXPECT_EQ(g.finish_provisional_span(prep(), 8), anon);  // the same dependencies
    t2->collector.add_called_span(anon);
    t2->result = SpanResult::Failed;
    t2->elapsed = std::chrono::milliseconds(1);
    CoverageSpan* again = g.get_span("test", "t1", 0x11);
    again->collector.add_callee(unit(b, 0));
    again->result = SpanResult::Error;
    again->elapsed = std::chrono::milliseconds(4);
    GlobalHits h3;
    h3[a] = {0, 5};
    flush(3, h3);
  }
};

struct Master {
  PGraph g{StableAlloc::create(), test_job()};
  WorkspaceLoader loader{g};
  PGraphMap map{g, loader, true};
  Master() { loader.workspace = {kA, kB, kC}; }
};

TEST(PGraphMerge, WorkerToMasterEqualsSingleProcess) {
  log::CaptureSink logs;
  Recording worker;
  worker.run(true);
  ASSERT_EQ(worker.messages.size(), 3u);
  Recording single;
  single.run(false);

  Master master;
  DeserializeSession ds(StableAlloc::create());
  CorePGraph first = graph_serde::from_bytes<CorePGraph>(ds, worker.messages[0]);
  EXPECT_EQ(ds.take_state_snapshot(), worker.snapshots[0]);
  master.map.sync_pgraph(first);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    PGraphDelta d = graph_serde::from_bytes<PGraphDelta>(ds, worker.messages[i]);
    EXPECT_EQ(ds.take_state_snapshot(), worker.snapshots[i]);
    master.map.sync_delta(std::move(d));
  }

  EXPECT_EQ(dump_graph(master.g.core), dump_graph(single.g.core));
  EXPECT_EQ(master.loader.loads, 3);  // each module loaded once
  // Probe hits of the run: each number once, in order of first arrival.
  SourceModuleCore* live_a = master.g.find_module({project_root(), "pkg/a.py"})->as_source();
  EXPECT_EQ(master.g.core.global_hits.at(live_a), (std::vector<uint32_t>{2, 0, 5}));
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty()) << fmt::format("{}", logs.messages(log::Level::Warning));
  drop_unowned(ds);
}

// Bytes of heap in use, where the allocator counts them exactly (the sanitizer allocator;
// glibc's statistics move by a few bytes between identical runs).
std::optional<size_t> heap_in_use() {
#if defined(VORN_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

// The deltas of a worker hold plain references to what they decoded (new modules, spans,
// environments); the master's session for the connection destroys those objects when it
// goes, so a connection leaves no heap behind.
TEST(PGraphMerge, AConnectionsSessionGivesBackWhatItDecoded) {
  Recording worker;
  {
    log::CaptureSink quiet;
    worker.run(true);
  }
  auto connection = [&] {
    log::CaptureSink logs;
    Master master;
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    CorePGraph first = graph_serde::from_bytes<CorePGraph>(ds, worker.messages[0]);
    master.map.sync_pgraph(first);
    for (size_t i = 1; i < worker.messages.size(); ++i)
      master.map.sync_delta(graph_serde::from_bytes<PGraphDelta>(ds, worker.messages[i]));
  };
  // The first connections intern the roots, which live as long as the process, and warm
  // lazily built tables up.
  connection();
  connection();
  const std::optional<size_t> before = heap_in_use();
  if (!before) GTEST_SKIP() << "needs the sanitizer allocator's exact count";
  connection();
  EXPECT_EQ(heap_in_use(), before);
}

// A stored baseline's graph owns every object its blob holds: read with a session that
// destroys nothing and then released, it leaves no heap behind either.
TEST(PGraphMerge, AStoredBaselineOwnsWhatItDecodes) {
  Recording single;
  {
    log::CaptureSink quiet;
    single.run(false);
  }
  const Bytes blob = testing::store(single.g.core);
  auto load = [&] {
    log::CaptureSink logs;
    DeserializeSession ds(StableAlloc::create());
    const CorePGraph g = testing::load<CorePGraph>(ds, blob);
    EXPECT_EQ(g.modules.len(), 3u);
  };
  load();
  load();
  const std::optional<size_t> before = heap_in_use();
  if (!before) GTEST_SKIP() << "needs the sanitizer allocator's exact count";
  load();
  EXPECT_EQ(heap_in_use(), before);
}

// ---- mapping rules ----

struct Pair {
  Master m;
  PGraph src{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(src);
};

TEST(PGraphMerge, ModulesThatCannotBeMapped) {
  // Interning the root logs once per process; do it before capturing so the test does not
  // depend on whether another test in this process interned it first.
  project_root();
  log::CaptureSink logs;
  Pair p;
  // A binary module at a source module's path.
  ModuleEnv* live_env = add_env(p.m.g);
  ModuleCore* bin = p.m.g.add_bin_module(ModuleCore::create(
      p.m.g.alloc(), ModuleInit::with_alloc({"pkg.a", live_env, 0}, p.m.g.alloc()), {project_root(), "pkg/a.py"},
      ModuleHash{}));
  p.m.g.add_module(ModuleCoreRef::binary(bin));
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  unit(a, 1)->ensure_collector(p.src.alloc()).add_probe_hit(a, 1);
  CoverageSpan* t = p.src.get_span("test", "t", 0);
  t->collector.add_callee(unit(a, 1));
  // A module whose content differs from the loaded file.
  ModuleSpec changed = kB;
  changed.content = "edited";
  SourceModuleCore* b = add_source_module(p.src, p.env, changed);
  // A module nobody can load.
  SourceModuleCore* gone = add_source_module(p.src, p.env, {"pkg.gone", "pkg/gone.py", {0}, {"x"}, 0});
  // Imports nobody has: an external module (recorded silently) and a project one.
  SourceModuleCore* c = add_source_module(p.src, p.env, kC);
  std::vector<StableBox<ModuleCore>> bare;  // owned here: no graph list holds them
  auto bare_core = [&](std::string_view name, lpath::LogicalRootRef root, std::string rel) {
    bare.push_back(StableBox<ModuleCore>::create(
        p.src.alloc(),
        ModuleCore::create(p.src.alloc(), ModuleInit::with_alloc({name, p.env, 0}, p.src.alloc()),
                           {root, std::move(rel)}, ModuleHash{})));
    return bare.back().get();
  };
  c->inner->imported_mods.insert(
      bare_core("six", testing::registry().intern(lpath::LogicalRoot::external("/usr/lib/py")), "six.py"));
  c->inner->imported_mods.insert(bare_core("pkg.zzz", project_root(), "pkg/zzz.py"));

  p.m.map.sync_pgraph(p.src.core);
  p.m.map.sync_pgraph(p.src.core);  // nothing is reported twice

  EXPECT_EQ(logs.messages(log::Level::Debug),
            (std::vector<std::string>{
                "Module not found when trying to access binary module as source: pkg/a.py",
                "Volatile module ignored when syncing a module whose content differs from the loaded file: pkg/b.py",
                "Module not found when loading module by path: pkg/gone.py",
                "Module not found when bin_mod dep: pkg.zzz",
                "cannot map unit, module not found: pkg/a.py[1]",
                // The second merge: a volatile module is looked at again, the rest is remembered.
                "Volatile module ignored when syncing a module whose content differs from the loaded file: pkg/b.py",
            }));
  // Content differs: both sides volatile, the source's symbols count as deleted.
  EXPECT_NE(b->inner->flags & kModVolatile, 0);
  EXPECT_NE(p.m.g.find_module({project_root(), "pkg/b.py"})->core()->flags & kModVolatile, 0);
  EXPECT_TRUE(p.m.map.deleted_syms.contains(symbol(b, "g")));
  EXPECT_TRUE(p.m.map.deleted_syms.contains(symbol(gone, "x")));  // check_content: unmappable symbols count as deleted
  EXPECT_TRUE(p.m.map.broken_src_mods.contains(a));
  EXPECT_TRUE(p.m.g.get_span("test", "t", 0)->collector.units.empty());  // its units' coverage is dropped
}

// Fault: a helper outside the project whose body imports a project module (a test helper's
// `import pkg`) recorded that edge on its binary module, and the master's merge dropped it: only
// source modules' imports were carried over, so the baseline never knew the helper read pkg.
// The edge reaches the live counterpart, on a merge of a whole graph and of a delta.
TEST(PGraphMerge, ImportsOfABinaryModuleAreKept) {
  for (bool as_delta : {false, true}) {
    SCOPED_TRACE(as_delta ? "delta" : "graph");
    Pair p;
    const lpath::LogicalRootRef site = testing::registry().intern(lpath::LogicalRoot::external("/opt/site"));
    ModuleEnv* live_env = add_env(p.m.g);
    ModuleCore* live_helper = p.m.g.add_bin_module(ModuleCore::create(
        p.m.g.alloc(), ModuleInit::with_alloc({"helper", live_env, 0}, p.m.g.alloc()), {site, "helper.py"},
        ModuleHash{}));
    p.m.g.add_module(ModuleCoreRef::binary(live_helper));
    SourceModuleCore* c = add_source_module(p.src, p.env, kC);
    if (as_delta) {  // the graph first, then the helper's first import in a delta
      p.m.map.sync_pgraph(p.src.core);
      p.src.enable_delta();
    }
    ModuleCore* helper = p.src.add_bin_module(ModuleCore::create(
        p.src.alloc(), ModuleInit::with_alloc({"helper", p.env, 0}, p.src.alloc()), {site, "helper.py"},
        ModuleHash{}));
    p.src.add_import(*helper, *c->inner);
    if (as_delta) {
      p.m.map.sync_delta(std::move(*p.src.delta));
    } else {
      p.m.map.sync_pgraph(p.src.core);
    }
    std::optional<ModuleCoreRef> live_c = p.m.g.find_module({project_root(), "pkg/c.py"});
    ASSERT_TRUE(live_c.has_value());
    EXPECT_TRUE(live_helper->imported_mods.contains(live_c->core()));
  }
}

TEST(PGraphMerge, SpansWithCoverageScope) {
  log::CaptureSink logs;
  Pair p;
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  p.m.map.sync_pgraph(p.src.core);  // maps pkg.a
  struct Case {
    const char* label;
    const char* scope;
    bool empty;
    const char* remote_key;
    const char* caller_key;  // null: no caller
  };
  const Case cases[] = {
      {"type and name", "test:t1", false, "remote:test:t1", "test:t1"},
      {"no colon: no caller", "worker-7", false, "remote:worker-7", nullptr},
      {"empty collector: nothing", "test:t9", true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CoverageSpan s = CoverageSpan::create(p.src.alloc(), "request", "/x", 0, "/x");
    s.coverage_scope = c.scope;
    if (!c.empty) s.collector.add_callee(unit(a, 1));
    const size_t before = p.m.g.core.spans.len();
    p.m.map.sync_span(s);
    if (c.remote_key == nullptr) {
      EXPECT_EQ(p.m.g.core.spans.len(), before);
      continue;
    }
    CoverageSpan* remote = p.m.g.core.spans.get(c.remote_key)->get();
    EXPECT_EQ(remote->collector.has_deps, 1);
    EXPECT_EQ(dump_collector(remote->collector), "units={\"pkg.a[1]\"} rec={} hits={} syms={} assigns={} called={}");
    EXPECT_FALSE(p.m.g.core.spans.contains_key("request:/x"));
    if (c.caller_key != nullptr) {
      EXPECT_TRUE(p.m.g.core.spans.get(c.caller_key)->get()->collector.called_spans.contains(remote));
    }
  }
  EXPECT_EQ(p.m.g.core.spans.len(), 3u);  // remote:test:t1, test:t1, remote:worker-7
  EXPECT_EQ(logs.messages().back(), "Remote span request:/x merged into remote:test:t1, called by test:t1");
}

TEST(PGraphMerge, AnonymousSpansMapByDigest) {
  log::CaptureSink logs;
  Pair p;
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  p.m.map.sync_pgraph(p.src.core);
  auto anon = [&](std::string_view name, uint64_t flags, size_t u) {
    CoverageSpan* s = &p.src.alloc().alloc(CoverageSpan::create(p.src.alloc(), "setup", name, flags, name));
    s->collector.add_callee(unit(a, u));
    return s;
  };
  CoverageSpan* x = anon("x#1", 0x60, 1);
  CoverageSpan* y = anon("y#2", 0x60, 1);  // the same dependencies under another name
  CoverageSpan* z = anon("z#3", 0x60, 2);
  CoverageSpan* r = anon("r#4", 0x60 | kSpanRemoteCalls, 1);
  CoverageSpan* lx = p.m.map.map_span(*x);
  EXPECT_EQ(lx->name, "x#1");
  EXPECT_NE(x->deps_digest, u128{0});
  EXPECT_EQ(p.m.map.map_span(*y), lx);
  EXPECT_EQ(y->deps_digest, x->deps_digest);
  EXPECT_NE(p.m.map.map_span(*z), lx);
  CoverageSpan* lr = p.m.map.map_span(*r);  // remote calls: by name
  EXPECT_EQ(lr->name, "r#4");
  EXPECT_EQ(logs.messages()[logs.messages().size() - 1], "Anonymous span setup:r#4 with remote calls maps by name");
  EXPECT_EQ(logs.messages()[logs.messages().size() - 3].substr(0, 50),
            "Anonymous span setup:y#2 maps to setup:x#1 by its ");
  for (auto* s : {x, y, z, r}) s->~CoverageSpan();
}

// Spans that call each other in a cycle, and a long chain of anonymous spans, are digested
// without endless or deep recursion.
TEST(PGraphMerge, AnonymousSpanCyclesAndChains) {
  Pair p;
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  p.m.map.sync_pgraph(p.src.core);
  std::vector<CoverageSpan*> owned;
  auto anon = [&](std::string name) {
    CoverageSpan* s = &p.src.alloc().alloc(CoverageSpan::create(p.src.alloc(), "setup", name, 0x60, "s"));
    s->collector.add_callee(unit(a, 0));
    owned.push_back(s);
    return s;
  };
  CoverageSpan* x = anon("x");
  CoverageSpan* y = anon("y");
  x->collector.called_spans.insert(y);
  y->collector.called_spans.insert(x);
  p.m.map.sync_span(*x);
  p.m.map.sync_span(*y);
  CoverageSpan* lx = p.m.g.core.spans.get("setup:x")->get();
  CoverageSpan* ly = p.m.g.core.spans.get("setup:y")->get();
  EXPECT_TRUE(lx->collector.called_spans.contains(ly));
  EXPECT_TRUE(ly->collector.called_spans.contains(lx));

  constexpr size_t kChain = 100000;
  std::vector<CoverageSpan*> chain;
  for (size_t i = 0; i < kChain; ++i) chain.push_back(anon(fmt::format("c{}", i)));
  for (size_t i = 0; i + 1 < kChain; ++i) chain[i]->collector.called_spans.insert(chain[i + 1]);
  chain.back()->collector.called_spans.insert(chain.front());  // and closed into a ring
  CoverageSpan* head = p.m.map.map_span(*chain.front());
  EXPECT_EQ(head->name, "c0");
  for (CoverageSpan* s : chain) EXPECT_NE(s->deps_digest, u128{0});
  for (CoverageSpan* s : owned) s->~CoverageSpan();
}

// A peer whose module has fewer units than ours (equal content hash, so only a broken or
// hostile peer) is reported once and its unit coverage dropped; the master goes on.
TEST(PGraphMerge, UnitCountMismatchIsReportedOnce) {
  log::CaptureSink logs;
  Pair p;
  ModuleSpec shorter = kA;
  shorter.unit_flags.resize(2);
  SourceModuleCore* a = add_source_module(p.src, p.env, shorter);
  unit(a, 1)->ensure_collector(p.src.alloc()).add_symbol_read(symbol(a, "f"));
  CoverageSpan* t = p.src.get_span("test", "t", 0);
  t->collector.add_callee(unit(a, 1));
  t->collector.add_symbol_read(symbol(a, "f"));
  p.m.map.sync_pgraph(p.src.core);
  CoverageSpan* t2 = p.src.get_span("test", "t2", 0);
  t2->collector.add_callee(unit(a, 0));
  p.m.map.sync_span(*t2);

  EXPECT_EQ(logs.messages(log::Level::Error),
            (std::vector<std::string>{"Cannot map units of module pkg/a.py: 2 units in the source, 4 in the live module"}));
  SourceModuleCore* live = p.m.g.find_module({project_root(), "pkg/a.py"})->as_source();
  for (const auto& u : live->units) EXPECT_FALSE(u->collector.has_value());
  CoverageSpan* lt = p.m.g.core.spans.get("test:t")->get();
  EXPECT_TRUE(lt->collector.units.empty());
  EXPECT_EQ(lt->collector.symbols.size(), 1u);  // what can be mapped still is
}

TEST(PGraphMerge, UnitOrdinalTable) {
  log::CaptureSink logs;
  Pair p;
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  SourceModuleCore* live = p.m.map.map_new_file_mod(*a);
  ASSERT_NE(live, nullptr);
  ModuleMapper& mapper = p.m.map.mappers.at(a->inner);
  mapper.ordinals = {2, kDeletedOrdinal, 0};  // as the diff fills it: three baseline units
  struct Case {
    const char* label;
    size_t unit;
    bool quiet;
    int want;  // live ordinal, -1 none
  };
  const Case cases[] = {
      {"moved", 0, false, 2},     {"kept", 2, false, 0},         {"deleted", 1, false, -1},
      {"deleted, quiet", 1, true, -1}, {"outside the table", 3, false, -1}, {"outside again", 3, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CodeUnit* got = p.m.map.map_unit(*unit(a, c.unit), c.quiet);
    EXPECT_EQ(got, c.want < 0 ? nullptr : unit(live, static_cast<size_t>(c.want)));
  }
  EXPECT_EQ(logs.messages(log::Level::Error),
            (std::vector<std::string>{"cannot map unit, unit deleted: pkg/a.py[1]",
                                      "Cannot map units of module pkg/a.py: unit ordinal 3 outside the ordinal "
                                      "table of 3 entries"}));
  // A unit ordinal beyond the live module's units.
  CodeUnit stray = CodeUnit::create(p.src.alloc(), a, SourceOffset(0), 1, 9, 0);
  mapper.ordinals.clear();
  EXPECT_EQ(p.m.map.map_unit(stray, true), nullptr);
  EXPECT_EQ(logs.messages(log::Level::Error).back(), "Cannot map unit ordinal 9 in module pkg/a.py");
}

// A forked worker's map reads its parent's mappings (the collection's) instead of copying
// them, and what it adds stays its own.
TEST(PGraphMerge, InheritedMappingsAreReadThroughNotCopied) {
  log::CaptureSink logs;
  Pair p;
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  SourceModuleCore* b = add_source_module(p.src, p.env, kB);
  SourceModuleCore* c = add_source_module(p.src, p.env, kC);
  SourceModuleCore* live_a = p.m.map.map_new_file_mod(*a);
  ASSERT_NE(live_a, nullptr);
  p.m.map.sync_sym_map(a->inner->symtable, live_a->inner->symtable, "pkg.a");
  EXPECT_TRUE(p.m.map.note_deleted_symbol(symbol(b, "g")));

  PGraphMap child(p.m.g, p.m.loader, true);
  child.inherit(p.m.map);
  EXPECT_TRUE(child.mappers.empty() && child.sym_map.empty() && child.deleted_syms.empty());
  EXPECT_EQ(child.mapped_module(*a), live_a);
  EXPECT_EQ(child.map_unit(*unit(a, 1), false), unit(live_a, 1));
  EXPECT_EQ(child.map_dep(*a->inner, "test"), live_a->inner);
  EXPECT_EQ(child.map_symbol(symbol(a, "f")), symbol(live_a, "f"));
  EXPECT_EQ(child.map_new_file_mod(*a), nullptr);  // mapped before, by the parent
  EXPECT_FALSE(child.note_deleted_symbol(symbol(b, "g")));  // the parent reported it

  // The child's own mappings stay out of the parent's map.
  SourceModuleCore* live_c = child.map_new_file_mod(*c);
  ASSERT_NE(live_c, nullptr);
  EXPECT_EQ(child.mapped_module(*c), live_c);
  EXPECT_EQ(p.m.map.mapped_module(*c), nullptr);
  EXPECT_EQ(child.mappers.size(), 1u);
  EXPECT_TRUE(child.note_deleted_symbol(symbol(c, "h")));
  EXPECT_FALSE(p.m.map.deleted_syms.contains(symbol(c, "h")));
  // A mapping the parent makes later is seen through it.
  SourceModuleCore* live_b = p.m.map.map_new_file_mod(*b);
  EXPECT_EQ(child.mapped_module(*b), live_b);
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
}

TEST(PGraphMerge, DeltaRepeatingAModuleOnlyMovesProbeOffsets) {
  Pair p;
  SourceModuleCore* a = add_source_module(p.src, p.env, kA);
  PGraphDelta d1;
  d1.modules = {a};
  p.m.map.sync_delta(std::move(d1));
  SourceModuleCore* live = p.m.g.find_module({project_root(), "pkg/a.py"})->as_source();
  EXPECT_EQ(live->probe_offsets.size(), 6u);  // moved over
  live->probe_offsets.clear();
  a->probe_offsets = {SourceOffset(1)};
  PGraphDelta d2;
  d2.modules = {a};
  p.m.map.sync_delta(std::move(d2));
  EXPECT_EQ(p.m.loader.loads, 1);
  EXPECT_EQ(live->probe_offsets.size(), 1u);
}

// ---- application bundles ----

class Symbols : public SymbolModuleLookup {
 public:
  std::unordered_map<const SymbolCore*, SourceModuleCore*> records;
  SourceModuleCore* declaring_module(const SymbolCore& s) const override {
    auto it = records.find(&s);
    return it == records.end() ? nullptr : it->second;
  }
};

struct App {
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  ModuleEnv* env2 = add_env(g, testing::registry().intern(lpath::LogicalRoot::project_uri("host/other/repo")));
  SourceModuleCore* a = add_source_module(g, env, kA);
  SourceModuleCore* b = add_source_module(g, env, kB);
  SourceModuleCore* c = add_source_module(g, env2, kC);
  Symbols symbols;
};

std::set<std::string> names(const std::vector<SourceModuleCore*>& mods) {
  std::set<std::string> out;
  for (auto* m : mods) out.insert(std::string(m->inner->name));
  return out;
}

TEST(FatDepsCollector, Build) {
  App app;
  auto all_known = [](const SourceModuleCore&) { return true; };
  auto none_known = [](const SourceModuleCore&) { return false; };

  FatDepsCollector empty = FatDepsCollector::build(app.g, {}, all_known, app.symbols);
  EXPECT_TRUE(empty.modules.empty() && empty.module_envs.empty() && empty.spans.empty());

  FatDepsCollector everything = FatDepsCollector::build(app.g, {}, none_known, app.symbols);
  EXPECT_EQ(everything.modules.size(), 3u);
  EXPECT_EQ(names(everything.modules), (std::set<std::string>{"pkg.a", "pkg.b", "pkg.c"}));
  EXPECT_EQ(everything.module_envs.size(), 2u);

  // s1 calls s2, which calls s1 again; s2 reads a symbol of c; c imports b.
  CoverageSpan* s1 = app.g.get_span("request", "/1", 0);
  CoverageSpan* s2 = app.g.get_span("request", "/2", 0);
  s1->collector.called_spans.insert(s2);
  s2->collector.called_spans.insert(s1);
  s2->collector.add_symbol_read(symbol(app.c, "h"));
  app.symbols.records[symbol(app.c, "h")] = app.c;
  app.g.add_import(*app.c->inner, *app.b->inner);
  FatDepsCollector one = FatDepsCollector::build(app.g, {s1}, all_known, app.symbols);
  EXPECT_EQ(one.spans, std::vector<CoverageSpan*>{s1});
  EXPECT_EQ(names(one.modules), (std::set<std::string>{"pkg.b", "pkg.c"}));  // a: known, not reached
  EXPECT_EQ(one.modules.size(), 2u);
  EXPECT_EQ(one.module_envs.size(), 2u);

  // A module reached several ways (unit, probe hit, unit collector) is listed once.
  s1->collector.add_callee(unit(app.a, 1));
  s1->collector.add_probe_hit(app.a, 0);
  unit(app.b, 0)->ensure_collector(app.g.alloc()).add_callee(unit(app.a, 0));
  FatDepsCollector more = FatDepsCollector::build(app.g, {s1}, all_known, app.symbols);
  EXPECT_EQ(more.modules.size(), 3u);
}

TEST(FatDepsCollector, StoredFormAndDrop) {
  App app;
  DeserializeSession ds(StableAlloc::create());
  FatDepsCollector old = testing::store_and_load<FatDepsCollector>(ds, BundleWithoutSpans{{app.env}, {app.a}});
  EXPECT_TRUE(old.spans.empty());
  ASSERT_EQ(old.modules.size(), 1u);
  EXPECT_EQ(old.modules[0]->units.len(), 4u);

  SerializeSession ss;
  DeserializeSession wire(StableAlloc::create());
  CoverageSpan* s = app.g.get_span("request", "/x", 0);
  s->collector.add_callee(unit(app.a, 1));
  auto all_known = [](const SourceModuleCore&) { return true; };
  FatDepsCollector back = graph_serde::from_bytes<FatDepsCollector>(
      wire, graph_serde::to_bytes(FatDepsCollector::build(app.g, {s}, all_known, app.symbols), ss));
  ASSERT_EQ(back.spans.size(), 1u);
  EXPECT_EQ(back.spans[0]->collector.units.size(), 1u);
  FatDepsCollector::drop_from_session(wire);
  EXPECT_EQ(wire.cached(graph_serde::type_key<CoverageSpan>(), 0), nullptr);
  EXPECT_EQ(wire.cached(graph_serde::type_key<SourceModuleCore>(), 0), nullptr);
  EXPECT_EQ(wire.cached(graph_serde::type_key<ModuleEnv>(), 0), nullptr);
  FatDepsCollector::drop_from_session(ds);
}

std::string line_of(const std::string& text, std::string_view prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

// Every bundle re-merges all spans decoded on its connection. The first merge empties their
// collectors but their probe hits, and probe lists are merged sorted and unique, so applying
// them again must leave the graph as it was.
TEST(FatDepsCollector, MergingEarlierBundlesAgainChangesNothing) {
  App app;
  Master master;
  SerializeSession ss;
  DeserializeSession wire(StableAlloc::create());
  auto none_known = [](const SourceModuleCore&) { return false; };

  CoverageSpan* req = app.g.get_span("request", "/x", 0);
  req->coverage_scope = "test:t1";
  req->collector.add_callee(unit(app.a, 1));
  req->collector.add_probe_hit(app.a, 3);
  req->collector.add_probe_hit(app.a, 1);
  CoverageSpan* inner = app.g.get_span("db", "query", 0x31);
  inner->collector.add_symbol_read(symbol(app.b, "g"));
  inner->collector.add_probe_hit(app.b, 2);
  inner->result = SpanResult::Ok;
  inner->collector.has_deps = 1;
  req->collector.add_called_span(inner);
  unit(app.a, 0)->ensure_collector(app.g.alloc()).add_probe_hit(app.a, 0);

  auto send = [&](std::vector<CoverageSpan*> spans) {
    FatDepsCollector f = FatDepsCollector::build(app.g, std::move(spans), none_known, app.symbols);
    FatDepsCollector got = graph_serde::from_bytes<FatDepsCollector>(wire, graph_serde::to_bytes(f, ss));
    master.map.add_fat_collector(std::move(got), wire);
  };
  send({req});
  const std::string once = dump_graph(master.g.core);
  EXPECT_NE(once.find("span remote:test:t1"), std::string::npos);
  EXPECT_NE(once.find("span db:query: result=1"), std::string::npos);
  master.map.add_fat_collector(FatDepsCollector{}, wire);  // the same spans again
  EXPECT_EQ(dump_graph(master.g.core), once);

  // A later bundle with a new span adds only its own coverage.
  CoverageSpan* other = app.g.get_span("request", "/y", 0);
  other->coverage_scope = "test:t2";
  other->collector.add_callee(unit(app.c, 0));
  send({other});
  const std::string twice = dump_graph(master.g.core);
  EXPECT_NE(twice.find("span remote:test:t2"), std::string::npos);
  EXPECT_EQ(line_of(twice, "span remote:test:t1:"), line_of(once, "span remote:test:t1:"));
  EXPECT_EQ(line_of(twice, "span db:query:"), line_of(once, "span db:query:"));
  FatDepsCollector::drop_from_session(wire);
}

// ---- damaged deltas ----

// A peer's delta, damaged in transit or by a bug: decoding fails with an error, or decodes
// into something the merge survives. Every prefix and single-byte change of the second
// message of the worker flow, decoded on a session that holds the first.
TEST(PGraphMergeRobustness, DamagedDeltas) {
  log::CaptureSink quiet;
  Recording worker;
  worker.run(true);
  const Bytes& first = worker.messages[0];
  const Bytes& delta = worker.messages[1];

  auto attempt = [&](const Bytes& bytes) -> std::string {
    Master master;
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);  // a connection's
    CorePGraph g = graph_serde::from_bytes<CorePGraph>(ds, first);
    master.map.sync_pgraph(g);
    std::string outcome = "ok";
    try {
      PGraphDelta d = graph_serde::from_bytes<PGraphDelta>(ds, bytes);
      master.map.sync_delta(std::move(d));
    } catch (const IoError& e) {
      outcome = e.message();
    }
    return outcome;
  };
  ASSERT_EQ(attempt(delta), "ok");
  for (size_t n = 0; n < delta.size(); ++n)
    EXPECT_NE(attempt(Bytes(delta.begin(), delta.begin() + static_cast<ptrdiff_t>(n))), "ok") << n;
  for (size_t i = 0; i < delta.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      if (delta[i] == v) continue;
      Bytes b = delta;
      b[i] = v;
      (void)attempt(b);  // an error or a merge; only a crash or another exception fails
    }
  }
}

}  // namespace pgraph_map_test
}  // namespace
}  // namespace vorn::pgraph
