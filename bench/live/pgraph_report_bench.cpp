// The end-of-run program-graph report (`PGraphReport::create` and `log`, info level on, a
// sink that drops the text) on a graph of 1,000 source modules with 10 units each and 10^4
// spans, against storing the same graph: its graph form encoded and compressed into one zstd
// frame at level 3, as the baseline save does.
//
// Counters (process CPU time, all threads: the encoding runs on a thread of its own, and
// CPU time keeps the ratio steady on a loaded machine):
//   ratio_vs_save  mean CPU time of one report over that of one encoding, same run
//   save_ms        that encoding's mean CPU time
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "graph_serde/core/graph_serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "live/pgraph_report.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"
#include "zstd/encoder.h"

namespace {

using namespace vorn;

// The sizes are also used for indexing: units are stored module after module, so unit u of module
// m is at units[m * kUnits + u], in a vector of 10,000.
constexpr int kModules = 1000;
constexpr int kUnits = 10;
constexpr int kSpans = 10000;

class DropSink : public log::Sink {
 public:
  void write(const log::Record&) override {}
};

// A synthetic graph whose contents follow from index arithmetic alone, so every run measures the
// same data. The arena is declared before the graph that allocates from it, and so is destroyed
// after it.
struct Graph {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::CorePGraph graph = pgraph::CorePGraph::create(*arena, pgraph::JobRef{.profile_uri = "local:/bench"});

  Graph() {
    auto root = lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_path("/bench"));
    pgraph::ModuleEnv* env = graph.module_envs.push_box(pgraph::ModuleEnv(*arena)).get();
    std::vector<pgraph::CodeUnit*> units;
    std::vector<pgraph::SymbolCore*> symbols;
    for (int m = 0; m < kModules; ++m) {
      // A hundred modules share each directory: m = 357 becomes p3/m057.py.
      const std::string rel = fmt::format("p{}/m{:03}.py", m / 100, m % 100);
      const std::string text(4000, 'x');
      // The last field is 1 for every 50th module, 20 of the 1,000, and 0 for the others.
      pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({rel, env, uint8_t(m % 50 == 0)}, *arena);
      pgraph::ModuleCore& core = arena->alloc(
          pgraph::ModuleCore::create(*arena, init, {root, rel}, pgraph::ModuleHash::create(*root, rel, text)));
      pgraph::SourceModuleCore* mod =
          graph.modules
              .push_box(pgraph::SourceModuleCore::create(*arena, &core, pgraph::SourceOffset(4000), 100,
                                                         pgraph::GitHash::blob(std::string_view(text))))
              .get();
      // One hundred offsets, 40 bytes apart; the last is 3960, still inside the 4,000-byte text.
      for (int i = 0; i < 100; ++i) mod->probe_offsets.push_back(pgraph::SourceOffset(uint32_t(i * 40)));
      // Names repeat from module to module, but each module gets five symbol objects of its own,
      // 5,000 in all.
      for (int s = 0; s < 5; ++s) {
        pgraph::SymbolCore& sym = pgraph::SymbolCore::create(*arena, arena->intern_str(fmt::format("s{}", s)));
        mod->inner->symtable.defs.insert(&sym);
        symbols.push_back(&sym);
      }
      pgraph::CodeUnit* reg = nullptr;
      for (int u = 0; u < kUnits; ++u) {
        // Unit 1 is the registry and units 2 and 3 are its items. The order matters: reg is set at
        // u = 1, before the items dereference it.
        uint8_t flags = u == 1 ? pgraph::kUnitRegistry : (u > 1 && u < 4 ? pgraph::kUnitRegistryItem : 0);
        pgraph::CodeUnit* unit =
            mod->units.push_box(pgraph::CodeUnit::create(*arena, mod, pgraph::SourceOffset(uint32_t(u * 400)), 1, u, flags))
                .get();
        if (u == 1) reg = unit;
        if (u > 1 && u < 4) reg->child_units.push_back(unit);
        units.push_back(unit);
      }
      // Ten units have just been appended, so size - 3 is this module's unit 7; unit 0 gets it as
      // a collected unit.
      mod->units.get(0)->get()->ensure_collector(*arena).units.insert(units[units.size() - 3]);
      auto& hits = graph.global_hits[mod];
      // Marks the even indices 0 to 98, so half of the module's 100 probes count as hit.
      for (uint32_t i = 0; i < 100; i += 2) hits.push_back(i);
    }
    for (int s = 0; s < kSpans; ++s) {
      // The key is interned in the arena because the span keeps views of it: substr(5) drops
      // "test:" and leaves "t123" of "test:t123".
      std::string_view key = arena->intern_str(fmt::format("test:t{}", s));
      pgraph::CoverageSpan& span = *graph.spans.insert_box(
          key, pgraph::CoverageSpan::create(*arena, s % 10 == 0 ? "fixture" : "test", key.substr(5), 0, key));
      span.elapsed = std::chrono::microseconds(s * 37 % 100000);
      // Twenty distinct units per span, since the steps of 17 add up to 323 at most, far below
      // 10,000. Span 100 with k = 2 picks (13100 + 34) % 10000 = 3134, unit 4 of module 313.
      for (int k = 0; k < 20; ++k) span.collector.units.insert(units[(s * 131 + k * 17) % units.size()]);
      // The + 1 always lands on a module's registry unit: span 150 gives 1050 % 1000 = 50, so
      // index 501, unit 1 of module 50.
      span.collector.units_recursive.insert(units[(s * 7 % kModules) * kUnits + 1]);
      for (int k = 0; k < 5; ++k) span.collector.symbols.insert(symbols[(s * 13 + k) % symbols.size()]);
      // These indices are odd and the global hits are even, so the two sets never overlap within a
      // module.
      span.collector.probe_hits_by_mod[graph.modules.get(s % kModules)->get()] = {1, 3, 5, 7};
    }
  }
};

Graph& graph() {
  static Graph g;
  return g;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns the CPU cost of one encoding plus compression. The clock is read again only after
// finish() has closed the frame, so work the encoder puts off until then is counted too.
double save_seconds() {
  const double start = process_cpu_seconds();
  graph_serde::SerializeSession session;
  std::vector<uint8_t> bytes = graph_serde::to_bytes(graph().graph, session);
  zstd::Encoder enc(3);
  enc.write_all(bytes);
  std::vector<uint8_t> frame = std::move(enc).finish();
  benchmark::DoNotOptimize(frame);
  return process_cpu_seconds() - start;
}

void BM_PGraphReport(benchmark::State& state) {
  Graph& g = graph();
  // The old sink is kept and put back as soon as the reports are done, so dropped output is
  // limited to the measured part.
  auto previous = log::set_sink(std::make_shared<DropSink>());
  log::set_min_level(log::Level::Info);
  const double start = process_cpu_seconds();
  int64_t calls = 0;
  for (auto _ : state) {
    live::PGraphReport report = live::PGraphReport::create(g.graph);
    report.log();
    ++calls;
  }
  // The mean over all reports of this call, taken before any encoding starts, so the two costs do
  // not mix.
  const double ours = (process_cpu_seconds() - start) / calls;
  log::set_sink(previous);
  double save = 0;
  constexpr int kRuns = 5;
  // The encodings run after the timing loop and do not add to the benchmark's own time. The
  // library may call this function several times while it settles on an iteration count, and they
  // are repeated each time.
  for (int i = 0; i < kRuns; ++i) save += save_seconds();
  save /= kRuns;
  state.counters["save_ms"] = save * 1e3;
  // Both sides are CPU seconds per operation, so the unit cancels out: 0.03 s per report against
  // 0.06 s per encoding would give 0.5.
  state.counters["ratio_vs_save"] = ours / save;
}

void BM_PGraphSave(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(save_seconds());
}

BENCHMARK(BM_PGraphReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PGraphSave)->Unit(benchmark::kMillisecond);

}  // namespace
