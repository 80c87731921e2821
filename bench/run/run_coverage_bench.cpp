// The switchboard's hot paths beside their anchors, in the same run:
// - a singular first hit (collector lookup, record_hit, recording under the coverage lock)
//   vs a std::mutex lock/unlock and a vector push_back;
// - re-arming 10^4 switched-off probes vs 10^4 bare switch calls;
// - TaskContext::has_mark vs scanning a std::vector<std::string>;
// - take_delta after one test touching 20 units of a 1,000-module graph vs encoding the
//   whole graph (time, and the counter "bytes" per message).
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../engine/pgraph/tests/merge_fixture.h"
#include "graph_serde/core/deep_stack.h"
#include "graph_serde/core/graph_serde.h"
#include "run/coverage_msg.h"

#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/coverage_span.h"
#include "pgraph/span_flags.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"

namespace {

using namespace vorn;
using namespace vorn::run;

std::vector<uintptr_t> g_cells(1 << 16);
void switch_cell(Probe p, bool on) { benchmark::DoNotOptimize(*p = on ? 0 : *p); }

constexpr int kBatch = 1 << 12;  // hits between resets of the lists

void BM_SingularFirstHit(benchmark::State& state) {
  GlobalCoverage& board = GlobalCoverage::instance();
  board.install_process_coverage(nullptr, false, true, switch_cell);
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::CoverageSpan* span = &arena->alloc(pgraph::CoverageSpan::create(
      *arena, "test", "t", pgraph::span_flag_word(0, pgraph::CoverageMode::Provisional, false, false), "t"));
  auto rc = RunContext::create_root(board);
  RunContext::install_root(rc);
  const live::CoverageFrame f = rc->start_coverage(span, false, std::nullopt);
  std::recursive_mutex session_lock;
  int i = 0;
  for (auto _ : state) {
    pgraph::DepsCollector* c = RunContext::ensure_current_collector(session_lock, *arena);
    if (board.record_hit(*c, &g_cells[static_cast<size_t>(i)])) {
      auto lock = board.lock_coverage();
      c->add_probe_hit(nullptr, static_cast<uint32_t>(i));
    }
    if (++i == kBatch) {
      state.PauseTiming();
      board.reinstrument();
      c->clear();
      i = 0;
      state.ResumeTiming();
    }
  }
  rc->restore_coverage(f);
  RunContext::clear_thread_slots();
}
BENCHMARK(BM_SingularFirstHit);

void BM_Anchor_MutexPushBack(benchmark::State& state) {
  std::mutex mu;
  std::vector<uint32_t> v;
  int i = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      v.push_back(static_cast<uint32_t>(i));
    }
    if (++i == kBatch) {
      state.PauseTiming();
      v.clear();
      i = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Anchor_MutexPushBack);

constexpr int kProbes = 10'000;

void BM_Rearm10k(benchmark::State& state) {
  GlobalCoverage board;
  board.install_process_coverage(nullptr, false, true, switch_cell);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kProbes; ++i) board.record_hit_without_collector(&g_cells[static_cast<size_t>(i)]);
    state.ResumeTiming();
    board.reinstrument();
  }
  RunContext::clear_thread_slots();
}
BENCHMARK(BM_Rearm10k);

void BM_Anchor_Switch10k(benchmark::State& state) {
  SwitchFn fn = switch_cell;
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) {
    for (int i = 0; i < kProbes; ++i) fn(&g_cells[static_cast<size_t>(i)], true);
  }
}
BENCHMARK(BM_Anchor_Switch10k);

std::vector<std::string> markers() { return {"xdist_group", "slow", "db", "node_mutex", "flaky"}; }

void BM_HasMark(benchmark::State& state) {
  auto t = TaskContext::create(1, false, std::nullopt, markers(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(t->has_mark("main_worker"));
}
BENCHMARK(BM_HasMark);

void BM_Anchor_VectorScan(benchmark::State& state) {
  const std::vector<std::string> v = markers();
  for (auto _ : state) {
    const std::string_view name = "main_worker";
    bool found = false;
    for (const std::string& m : v) found |= m == name;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Anchor_VectorScan);

// A worker's graph of 1,000 modules (five units each) whose baseline has been sent.
struct WorkerGraph {
  pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
  graph_serde::SerializeSession ss;
  std::vector<pgraph::SourceModuleCore*> mods;
  std::mt19937 rng{11};
  int tests = 0;

  WorkerGraph() {
    using namespace pgraph;
    using namespace pgraph::merge_testing;
    g.enable_delta();
    ModuleEnv* env = add_env(g);
    for (int i = 0; i < 1000; ++i) {
      const ModuleSpec spec{fmt::format("pkg.m{}", i), fmt::format("pkg/m{}.py", i),
                            {0, kUnitFunction, kUnitFunction, kUnitClass, kUnitFunction}, {"a", "b", "c"}, 16};
      mods.push_back(add_source_module(g, env, spec));
    }
    (void)take_delta(g, ss, true);
  }

  // One test: its span records 20 units and a probe hit in each unit's module.
  void run_test() {
    std::uniform_int_distribution<size_t> mod(0, mods.size() - 1), u(0, 4);
    pgraph::CoverageSpan* t = g.get_span("test", fmt::format("t{}", tests++), 0x20);
    for (int k = 0; k < 20; ++k) {
      pgraph::SourceModuleCore* m = mods[mod(rng)];
      t->collector.add_callee(pgraph::merge_testing::unit(m, u(rng)));
      t->collector.add_probe_hit(m, static_cast<uint32_t>(k % 16));
    }
  }
};

size_t msg_bytes(const CoverageMsg& m) {
  const auto& d = std::get<cov::Delta>(m);
  return d.delta.size() + 8 * d.snapshot.size();
}

void BM_TakeDelta_AfterOneTest(benchmark::State& state) {
  WorkerGraph w;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.run_test();
    state.ResumeTiming();
    const CoverageMsg m = take_delta(w.g, w.ss, false);
    bytes += msg_bytes(m);
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
// The codec writes on a deep stack of its own (another thread): wall-clock time.
BENCHMARK(BM_TakeDelta_AfterOneTest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What every graph write pays before any byte: starting and joining the deep-stack thread.
void BM_DeepStackTrip(benchmark::State& state) {
  for (auto _ : state) graph_serde::on_deep_stack([] { benchmark::ClobberMemory(); });
}
BENCHMARK(BM_DeepStackTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Anchor_EncodeWholeGraph(benchmark::State& state) {
  WorkerGraph w;
  w.run_test();
  size_t bytes = 0;
  for (auto _ : state) {
    graph_serde::SerializeSession fresh;
    const std::vector<uint8_t> all = graph_serde::to_bytes(w.g.core, fresh);
    bytes += all.size();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Anchor_EncodeWholeGraph)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
