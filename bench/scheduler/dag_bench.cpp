// One run of the in-process task graph over 10,000 milestone tasks (no work, so no executor)
// in chains and fans: a root fans out to 100 chains of 99 tasks and a sink waits for every
// chain. Beside it, a plain topological sort (Kahn, counters and adjacency in vectors) of the
// same edges, built from the edge list each time as `run` builds its instances.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/dag.h"

namespace {

using namespace vorn::scheduler;
using Work = std::function<void()>;

constexpr size_t kChains = 100;
constexpr size_t kChainLen = 99;  // + root + sink = 9,902 tasks, the chains' links and fans

// Edges (task, dependency) over task numbers 0 .. n-1; 0 is the root, n-1 the sink.
std::pair<size_t, std::vector<std::pair<size_t, size_t>>> shape() {
  std::vector<std::pair<size_t, size_t>> edges;
  size_t next = 1;
  std::vector<size_t> tails;
  for (size_t c = 0; c < kChains; ++c) {
    size_t prev = 0;
    for (size_t i = 0; i < kChainLen; ++i, ++next) {
      edges.emplace_back(next, prev);
      prev = next;
    }
    tails.push_back(prev);
  }
  const size_t sink = next++;
  for (size_t t : tails) edges.emplace_back(sink, t);
  return {next, std::move(edges)};
}

void BM_Dag_Run(benchmark::State& state) {
  const auto [n, edges] = shape();
  Dag<Work> dag;
  std::vector<DagTaskDef<Work>*> defs;
  for (size_t i = 0; i < n; ++i) defs.push_back(&dag.add_task(dag.root(), "t" + std::to_string(i), nullptr, std::nullopt));
  for (auto [task, dep] : edges) {
    DagTaskDef<Work>* d[] = {defs[dep]};
    dag.add_deps(*defs[task], d);
  }
  for (auto _ : state) dag.run();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Dag_KahnBaseline(benchmark::State& state) {
  const auto [n, edges] = shape();
  for (auto _ : state) {
    std::vector<std::vector<size_t>> dependents(n);
    std::vector<size_t> pending(n, 0);
    for (auto [task, dep] : edges) {
      dependents[dep].push_back(task);
      ++pending[task];
    }
    std::vector<size_t> stack;
    for (size_t i = 0; i < n; ++i)
      if (pending[i] == 0) stack.push_back(i);
    size_t visited = 0;
    while (!stack.empty()) {
      const size_t t = stack.back();
      stack.pop_back();
      ++visited;
      for (size_t d : dependents[t])
        if (--pending[d] == 0) stack.push_back(d);
    }
    benchmark::DoNotOptimize(visited);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_Dag_Run)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dag_KahnBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
