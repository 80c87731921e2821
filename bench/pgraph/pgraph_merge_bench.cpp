// Merging a worker's stream into the master's live graph: decoding each delta on the
// connection's session and merging it (`PGraphMap::sync_delta`), over a graph of 1,000
// modules whose run records 10^4 test spans, split into deltas of 10, 100 or 1,000 spans.
// Items are deltas, so items_per_second is deltas merged per second.
//
// BM_PGraphMerge_FatResync measures what re-merging earlier bundles costs: after n bundles
// of 10 spans on one connection, one more (empty) bundle re-merges all 10n spans.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "../../engine/pgraph/tests/merge_fixture.h"

namespace vorn::pgraph {
namespace {

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;
using Bytes = std::vector<uint8_t>;

constexpr size_t kModules = 1000;
// Each delta size used below divides this evenly: 10,000 spans make 1,000, 100 or 10 deltas. A
// size that doesn't divide it would leave the last spans unsent, since a delta is written only
// when full.
constexpr size_t kSpans = 10000;

std::vector<ModuleSpec> workspace() { return generated_workspace(kModules); }

// The worker's messages: its graph, then deltas of `per_delta` test spans each.
struct Stream {
  std::vector<ModuleSpec> specs = workspace();
  std::vector<Bytes> messages;
  size_t spans_per_delta;

  // Plays the worker once, up front, so encoding stays out of the timings. Every message goes
  // through the one SerializeSession, and the reader mirrors this with one DeserializeSession that
  // starts at message 0 and takes the rest in order.
  explicit Stream(size_t per_delta) : spans_per_delta(per_delta) {
    PGraph g{StableAlloc::create(), test_job()};
    g.enable_delta();
    SerializeSession ss;
    ModuleEnv* env = add_env(g);
    std::vector<SourceModuleCore*> mods;
    for (const ModuleSpec& s : specs) mods.push_back(add_source_module(g, env, s));
    std::vector<CoverageSpan*> fixtures;
    for (int i = 0; i < 20; ++i) {
      // These 20 spans exist before the first message is written, so they travel with the graph
      // and later deltas only refer to them.
      fixtures.push_back(g.get_span("fixture", fmt::format("f{}", i), 0x31));
      fixtures.back()->collector.add_callee(unit(mods[static_cast<size_t>(i)], 1));
      fixtures.back()->collector.has_deps = 1;
    }
    messages.push_back(graph_serde::to_bytes(g.core, ss));
    // The full graph just written already holds everything recorded so far; without this clear the
    // first delta would carry it again.
    g.delta->clear();

    // The fixed seed gives every delta size the same sequence of draws to start from.
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> mod(0, kModules - 1), u(0, 4), p(0, 15);
    for (size_t n = 0; n < kSpans; ++n) {
      CoverageSpan* t = g.get_span("test", fmt::format("t{}", n), 0x20);
      for (int k = 0; k < 5; ++k) t->collector.add_callee(unit(mods[mod(rng)], u(rng)));
      for (int k = 0; k < 3; ++k) t->collector.add_symbol_read(symbol(mods[mod(rng)], "b"));
      for (int k = 0; k < 10; ++k) {
        SourceModuleCore* m = mods[mod(rng)];
        t->collector.add_probe_hit(m, static_cast<uint32_t>(p(rng)));
      }
      // Round robin over 20 fixtures, so each one is called by 500 of the 10,000 tests.
      t->collector.add_called_span(fixtures[n % fixtures.size()]);
      t->result = SpanResult::Ok;
      // With per_delta = 10 the first delta closes at n = 9, after ten spans.
      if ((n + 1) % per_delta == 0) {
        for (int k = 0; k < 5; ++k) g.delta->global_hits[mods[mod(rng)]].push_back(static_cast<uint32_t>(p(rng)));
        messages.push_back(graph_serde::to_bytes(*g.delta, ss));
        g.delta->clear();
      }
    }
  }
};

void BM_PGraphMerge_DeltaStream(benchmark::State& state) {
  const Stream stream(static_cast<size_t>(state.range(0)));
  // Message 0 is the whole graph, not a delta.
  const size_t deltas = stream.messages.size() - 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Merging changes the master, so each iteration starts from a new one; a reused master would
    // already know the spans.
    auto master = std::make_unique<PGraph>(StableAlloc::create(), test_job());
    auto loader = std::make_unique<WorkspaceLoader>(*master);
    loader->workspace = stream.specs;
    auto map = std::make_unique<PGraphMap>(*master, *loader, true);
    auto ds = std::make_unique<DeserializeSession>(StableAlloc::create());
    auto first = std::make_unique<CorePGraph>(graph_serde::from_bytes<CorePGraph>(*ds, stream.messages[0]));
    map->sync_pgraph(*first);
    state.ResumeTiming();

    // Decoding is inside the timed region along with the merge.
    for (size_t i = 1; i < stream.messages.size(); ++i)
      map->sync_delta(graph_serde::from_bytes<PGraphDelta>(*ds, stream.messages[i]));

    state.PauseTiming();
    // Teardown is explicit so that it falls in the pause; left to the end of the scope it would be
    // timed. The order runs from user to used: the map refers to the loader and master, the loader
    // to the master, and drop_unowned needs the session alive.
    drop_unowned(*ds);
    first.reset();
    map.reset();
    ds.reset();
    loader.reset();
    master.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deltas));
  state.counters["spans/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSpans), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PGraphMerge_DeltaStream)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PGraphMerge_FatResync(benchmark::State& state) {
  const size_t bundles = static_cast<size_t>(state.range(0));
  PGraph app{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(app);
  std::vector<ModuleSpec> specs = workspace();
  // Must precede the loader's copy and the `mod` distribution, which takes its upper bound, 49,
  // from the trimmed size.
  specs.resize(50);
  std::vector<SourceModuleCore*> mods;
  for (const ModuleSpec& s : specs) mods.push_back(add_source_module(app, env, s));
  PGraph master{StableAlloc::create(), test_job()};
  WorkspaceLoader loader(master);
  loader.workspace = specs;
  PGraphMap map(master, loader, true);
  SerializeSession ss;
  DeserializeSession wire(StableAlloc::create());
  struct Lookup : SymbolModuleLookup {
    // No module is needed here: the spans below record callees and probe hits but no symbol reads.
    SourceModuleCore* declaring_module(const SymbolCore&) const override { return nullptr; }
  } symbols;
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> mod(0, specs.size() - 1), u(0, 4);
  for (size_t b = 0; b < bundles; ++b) {
    std::vector<CoverageSpan*> spans;
    for (int k = 0; k < 10; ++k) {
      // The bundle number in the name keeps spans distinct across bundles, while the ten spans of
      // one bundle share a coverage scope.
      CoverageSpan* s = app.get_span("request", fmt::format("r{}-{}", b, k), 0);
      s->coverage_scope = app.alloc().intern_str(fmt::format("test:t{}", b));
      for (int j = 0; j < 5; ++j) s->collector.add_callee(unit(mods[mod(rng)], u(rng)));
      s->collector.add_probe_hit(mods[mod(rng)], 3);
      spans.push_back(s);
    }
    FatDepsCollector f = FatDepsCollector::build(app, spans, [](const SourceModuleCore&) { return false; }, symbols);
    // The round trip through bytes hands the map a collector decoded on the connection's session,
    // as a received one would be.
    map.add_fat_collector(graph_serde::from_bytes<FatDepsCollector>(wire, graph_serde::to_bytes(f, ss)), wire);
  }
  for (auto _ : state) map.add_fat_collector(FatDepsCollector{}, wire);
  // With 100 bundles, each iteration counts 1,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bundles * 10));  // spans re-merged
  FatDepsCollector::drop_from_session(wire);
}
BENCHMARK(BM_PGraphMerge_FatResync)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::pgraph
