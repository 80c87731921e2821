// The switchboard's hot paths beside their anchors, in the same run:
// - a singular first hit (collector lookup, record_hit, recording under the coverage lock)
//   vs a std::mutex lock/unlock and a vector push_back;
// - re-arming 10^4 switched-off probes vs 10^4 bare switch calls;
// - TaskContext::has_mark vs scanning a std::vector<std::string>.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/coverage_span.h"
#include "pgraph/span_flags.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"

namespace {

using namespace vorn;
using namespace vorn::run;

// Times coverage operations and, beside them, plain equivalents, with the elements of `g_cells` as
// probes and `switch_cell` as the switch. The first-hit benchmark goes through the process-wide
// board, a root context and a collector, and has to re-arm its probes after each batch so that
// later hits count as first ones again. The re-arm benchmark uses a board of its own and records
// its hits with the timer paused. The mark benchmarks look up a name that is not in the list.
std::vector<uintptr_t> g_cells(1 << 16);
// The cells start at zero, so both branches store a zero: switching costs one small memory write
// and changes no state that a later round could notice.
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
    // Looked up anew for each hit, since the lookup is part of the cost being measured.
    pgraph::DepsCollector* c = RunContext::ensure_current_collector(session_lock, *arena);
    // The coverage lock is taken only if `record_hit` returns true.
    if (board.record_hit(*c, &g_cells[static_cast<size_t>(i)])) {
      auto lock = board.lock_coverage();
      c->add_probe_hit(nullptr, static_cast<uint32_t>(i));
    }
    // With i running from 0 to 4095, the 4096th hit brings it to kBatch. The board is re-armed and
    // the collector emptied before index 0 is used again.
    if (++i == kBatch) {
      state.PauseTiming();
      board.reinstrument();
      c->clear();
      i = 0;
      state.ResumeTiming();
    }
  }
  // Undo in reverse order: the coverage frame first, then the thread's slots.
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
      // `clear` keeps the capacity, so after the first 4096 pushes the vector no longer allocates.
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
  // Hides the pointer's value from the optimiser, so the loop makes real indirect calls instead of
  // inlining `switch_cell`.
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) {
    for (int i = 0; i < kProbes; ++i) fn(&g_cells[static_cast<size_t>(i)], true);
  }
}
BENCHMARK(BM_Anchor_Switch10k);

std::vector<std::string> markers() { return {"xdist_group", "slow", "db", "node_mutex", "flaky"}; }

void BM_HasMark(benchmark::State& state) {
  auto t = TaskContext::create(1, false, std::nullopt, markers(), 0);
  // A miss: "main_worker" is not among `markers()`.
  for (auto _ : state) benchmark::DoNotOptimize(t->has_mark("main_worker"));
}
BENCHMARK(BM_HasMark);

void BM_Anchor_VectorScan(benchmark::State& state) {
  const std::vector<std::string> v = markers();
  for (auto _ : state) {
    const std::string_view name = "main_worker";
    bool found = false;
    // `|=` has no early exit, so all five names are compared. Only "xdist_group" has the same
    // length, 11 characters, as the name sought.
    for (const std::string& m : v) found |= m == name;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Anchor_VectorScan);

}  // namespace

BENCHMARK_MAIN();
