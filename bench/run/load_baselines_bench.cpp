// Loading one baseline into the selector (decode, register its tests, diff, index, walk)
// against the anchor: decoding the same blob alone, in the same run. Ratio =
// BM_LoadBaselines/<case> / BM_LoadBaselines_DecodeOnly (goal: at most 3).
//
// The baseline: 1,000 modules of one module body and five functions, 10,000 tests each
// running one function. Cases: nothing changed; one function changed; one module body
// changed. Decoding runs on a thread of its own (deep stack): times are wall-clock.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/log.h"
#include "selector_fixture.h"
#include "zstd/encoder.h"

namespace {

using namespace vorn;
using run::testing::ProgramSpec;

ProgramSpec program() {
  ProgramSpec p;
  p.modules.clear();
  for (int i = 0; i < 1000; ++i) {
    pgraph::merge_testing::ModuleSpec m;
    m.name = fmt::format("pkg.m{:04}", i);
    m.rel_path = fmt::format("pkg/m{:04}.py", i);
    m.unit_flags = {0, pgraph::kUnitFunction, pgraph::kUnitFunction, pgraph::kUnitFunction, pgraph::kUnitFunction,
                    pgraph::kUnitFunction};
    m.symbols = {"f1", "f2", "f3", "f4", "f5"};
    m.content = fmt::format("module {}", i);
    p.modules.push_back(std::move(m));
  }
  p.tests = 10000;
  p.results = {{7, pgraph::SpanResult::Failed}};
  return p;
}

struct Stored {
  pgraph::JobRef job = run::testing::job_ref("j0101.1");
  std::vector<uint8_t> blob = run::testing::stored_program(program(), job);
};

const Stored& stored() {
  static const Stored s = [] {
    log::set_min_level(log::Level::Error);
    return Stored{};
  }();
  return s;
}

void BM_LoadBaselines_DecodeOnly(benchmark::State& state) {
  const Stored& s = stored();
  for (auto _ : state) {
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    const pgraph::CorePGraph g = live::Session::load_pgraph(arena, s.blob, zstd::read_frame_content_size(s.blob));
    benchmark::DoNotOptimize(g.modules.len());
  }
}
BENCHMARK(BM_LoadBaselines_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void load(benchmark::State& state, std::optional<std::pair<size_t, size_t>> changed) {
  const Stored& s = stored();
  ProgramSpec current = program();
  current.changed_unit = changed;
  run::testing::SelectLang lang(current);
  run::testing::MemKv kv;
  run::testing::put_baseline(kv, s.job.id, s.blob);
  uint32_t required = 0;
  for (auto _ : state) {
    run::TestSelector sel(graph_serde::StableAlloc::create(), {});
    db::JobStatus row;
    const pgraph::BaselineReport r = sel.load_baseline(s.job, kv, lang, row, false, true);
    required = r.reusable_required;
    benchmark::DoNotOptimize(r.tests);
  }
  state.counters["required"] = required;
}

void BM_LoadBaselines_NoChange(benchmark::State& state) { load(state, std::nullopt); }
void BM_LoadBaselines_OneFunction(benchmark::State& state) { load(state, std::pair<size_t, size_t>{500, 1}); }
void BM_LoadBaselines_OneModuleBody(benchmark::State& state) { load(state, std::pair<size_t, size_t>{500, 0}); }
BENCHMARK(BM_LoadBaselines_NoChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadBaselines_OneFunction)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadBaselines_OneModuleBody)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
