// The test planner's split, which counts shared fixtures once per worker, against the plain
// bisecting planner on the same tasks: 10^5 tests in 1,000 modules sharing module, class and
// session fixtures, 256 workers. Run both in one process and compare the ratio.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "run/test_planner.h"
#include "run/test_registry.h"

namespace {

using namespace std::chrono_literals;
using namespace vorn;

// The registry keeps the fixtures and tests, each task holds the address of its test's `task_def`,
// and `ptrs` holds the addresses of the tasks. These links mean the struct has to stay where it
// was built; both benchmarks read this one instance, so they split identical work.
struct Corpus {
  run::TestRegistry registry;
  std::vector<scheduler::Task> tasks;
  std::vector<scheduler::Task*> ptrs;

  Corpus() {
    const run::TestFixture& session = registry.add_fixture("db", 3s, run::FixtureScope::Session);
    constexpr int kTests = 100000;
    tasks.reserve(kTests);
    for (int i = 0; i < kTests; ++i) {
      // Test 12345 falls in module 123 and class 1234 and lasts 5 + 45 = 50 ms; a module therefore
      // has ten classes of ten tests.
      const int mod = i / 100;
      const int cls = i / 10;
      const run::TestFixture& m = registry.add_fixture(fmt::format("mod{}", mod), 200ms, run::FixtureScope::Module);
      const run::TestFixture& c = registry.add_fixture(fmt::format("cls{}", cls), 20ms, run::FixtureScope::Class);
      const run::TestFixture& f = registry.add_fixture("tmp_path", 1ms, run::FixtureScope::Function);
      run::TestDef* t = registry.insert(run::TestDef::new_raw(
          fmt::format("m{:04}.py::C{}::test_{}", mod, cls, i), registry.intern(fmt::format("m{:04}.py", mod)),
          registry.intern("pkg"), registry.intern(fmt::format("C{}", cls)), std::chrono::milliseconds(5 + i % 50),
          {&session, &m, &c, &f}, scheduler::QueueId::Regular, 0s));
      tasks.push_back(scheduler::Task::create(&t->task_def, {scheduler::Subtask{&t->task_def, {}}}));
    }
    // Addresses are taken only once `tasks` is full, since growth of the vector would leave
    // earlier pointers dangling.
    for (auto& t : tasks) ptrs.push_back(&t);
  }
};

Corpus& corpus() {
  // Built on the first call, which `split_with` makes before its timing loop, so no iteration pays
  // for the construction.
  static Corpus c;
  return c;
}

template <class Make>
void split_with(benchmark::State& state, Make make) {
  Corpus& c = corpus();
  for (auto _ : state) {
    // Plan and planner are new in each iteration, so no split starts from an earlier result; their
    // construction is timed for both planners alike.
    scheduler::RangesPlan plan;
    plan.set_workers(256);
    auto planner = make(c);
    planner.split(plan, c.ptrs, 500ms, false);
    benchmark::DoNotOptimize(plan.max_end);
  }
}

void BM_TestPlanner_Split(benchmark::State& state) {
  split_with(state, [](Corpus& c) { return run::TestWorkPlanner(c.registry.test_tasks); });
}
void BM_BisectPlanner_Split(benchmark::State& state) {
  split_with(state, [](Corpus&) { return scheduler::BisectPlanner(); });
}

BENCHMARK(BM_TestPlanner_Split)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BisectPlanner_Split)->Unit(benchmark::kMillisecond);

}  // namespace

