// Copying the coverage of skipped tests from a baseline: BM_CopyExcluded copies the 10^4 test
// spans (none selected, none required) and the 1,000 untouched modules of a stored graph into
// a live graph through the baseline's diff; BM_SyncPgraph merges the same stored graph into a
// fresh master graph as a worker's first message (`PGraphMap::sync_pgraph`). Run both in one
// process and compare the ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "../../engine/pgraph/tests/merge_fixture.h"
#include "run/excluded_coverage.h"
#include "lpath/logical_path.h"
#include "live/load_plan.h"
#include "run/test_registry.h"
#include "run/test_selector.h"
#include "api/db/ch_client.h"

namespace vorn::run {
namespace {

using namespace pgraph;
using namespace pgraph::merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;

// Encodes one generated graph a single time, then decodes a new copy in each iteration for the two
// benchmarks. One puts the copy behind a diff and times `copy_excluded_coverage`; the other times
// `sync_pgraph` into an empty master. Setup runs with the clock stopped. Both hand their loader
// the module list the graph was built from, so the workspace and the stored modules agree. The
// objects refer to one another, so they are released explicitly, users before what they use.
constexpr size_t kModules = 1000;
constexpr size_t kTests = 10000;

std::vector<ModuleSpec> workspace() { return generated_workspace(kModules); }

// The stored spans and the registered tests both get their names here; the two have to stay equal
// for a test to be found in the baseline.
std::string test_name(size_t n) { return fmt::format("tests/test_m.py::t{}", n); }

// The stored graph: every test reaches 5 units, reads 3 symbols and hits 10 probes; unit 1
// of each module has a collector of its own.
struct Stored {
  std::vector<ModuleSpec> specs = workspace();
  // Only the encoded form outlives the constructor; the graph it was made from is destroyed there.
  std::vector<uint8_t> bytes;
  Stored() {
    PGraph g{StableAlloc::create(), test_job()};
    ModuleEnv* env = add_env(g);
    std::vector<SourceModuleCore*> mods;
    for (const ModuleSpec& s : specs) mods.push_back(add_source_module(g, env, s));
    // A fixed seed repeats the same graph from run to run. The draws share one generator, so
    // adding or reordering one changes what follows it.
    std::mt19937 rng(7);
    // Both bounds are inclusive: units 0 to 4 and probes 0 to 15, so each generated module needs
    // at least five units.
    std::uniform_int_distribution<size_t> mod(0, kModules - 1), u(0, 4), p(0, 15);
    for (SourceModuleCore* m : mods) unit(m, 1)->ensure_collector(g.alloc()).add_callee(unit(mods[mod(rng)], 2));
    for (size_t n = 0; n < kTests; ++n) {
      CoverageSpan* t = g.get_span("test", test_name(n), 0x20);
      // Draws are independent, so a test can hit the same unit twice; five is the upper limit of
      // distinct callees, not a promise.
      for (int k = 0; k < 5; ++k) t->collector.add_callee(unit(mods[mod(rng)], u(rng)));
      for (int k = 0; k < 3; ++k) t->collector.add_symbol_read(symbol(mods[mod(rng)], "b"));
      for (int k = 0; k < 10; ++k) t->collector.add_probe_hit(mods[mod(rng)], static_cast<uint32_t>(p(rng)));
      t->result = SpanResult::Ok;
    }
    // A new session for the one full encoding, with nothing recorded in it as already written.
    SerializeSession ss;
    bytes = graph_serde::to_bytes(g.core, ss);
  }
};

const Stored& stored() {
  static const Stored s;
  return s;
}

void BM_CopyExcluded(benchmark::State& state) {
  const Stored& s = stored();
  for (auto _ : state) {
    state.PauseTiming();
    // The loader is built on this graph, and the diff on both, which fixes the order of release at
    // the end of the loop.
    auto live = std::make_unique<PGraph>(StableAlloc::create(), test_job());
    auto loader = std::make_unique<WorkspaceLoader>(*live);
    loader->workspace = s.specs;
    // One arena serves the decoding session, the diff and the report.
    auto arena = StableAlloc::create();
    auto ds = std::make_unique<DeserializeSession>(arena);
    auto diff = std::make_unique<PGraphDiff>(*live, *loader, arena, graph_serde::from_bytes<CorePGraph>(*ds, s.bytes));
    RelPathSet unchanged;
    BaselineReport report = BaselineReport::create(*arena, *diff->baseline.job);
    // Runs before the diff is moved into the baseline list, and fills the report that moves along
    // with it.
    diff->build(unchanged, report);
    std::vector<LoadedBaseline> baselines;
    baselines.push_back(LoadedBaseline{std::move(diff), {}, std::move(report)});
    TestRegistry registry;
    for (size_t n = 0; n < kTests; ++n) {
      TestDef* t = registry.insert(TestDef::new_raw(test_name(n), registry.intern("tests/test_m.py"),
                                                    registry.intern("tests"), registry.intern(""),
                                                    std::chrono::seconds(1), {}, scheduler::QueueId::Regular,
                                                    std::chrono::seconds(0)));
      // The job is read from the list's element, because the local `report` was moved from above.
      t->add_baseline(baselines.back().report.job.get(), SpanResult::Ok);
      t->task_def.select.in_scope = true;
    }
    live::OrderedStrSet names;
    state.ResumeTiming();
    copy_excluded_coverage(baselines, registry, names, live->alloc(), nullptr);
    state.PauseTiming();
    // The baselines own the diff, which refers to the loader and the live graph, so they go first.
    // `drop_unowned` needs the decoding session, so it precedes that reset.
    baselines.clear();
    drop_unowned(*ds);
    ds.reset();
    loader.reset();
    live.reset();
    state.ResumeTiming();
  }
}

void BM_SyncPgraph(benchmark::State& state) {
  const Stored& s = stored();
  for (auto _ : state) {
    state.PauseTiming();
    auto master = std::make_unique<PGraph>(StableAlloc::create(), test_job());
    auto loader = std::make_unique<WorkspaceLoader>(*master);
    loader->workspace = s.specs;
    // Keeps references to the master and the loader, so it has to be released before both.
    auto map = std::make_unique<PGraphMap>(*master, *loader, true);
    auto ds = std::make_unique<DeserializeSession>(StableAlloc::create());
    // Each iteration decodes again, so a merge never sees a graph that an earlier one has worked
    // on.
    auto first = std::make_unique<CorePGraph>(graph_serde::from_bytes<CorePGraph>(*ds, s.bytes));
    state.ResumeTiming();
    map->sync_pgraph(*first);
    state.PauseTiming();
    // Runs while the session is still there; after it the decoded graph, the map, the session, the
    // loader and the master go in that order.
    drop_unowned(*ds);
    first.reset();
    map.reset();
    ds.reset();
    loader.reset();
    master.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CopyExcluded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncPgraph)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::run

BENCHMARK_MAIN();
