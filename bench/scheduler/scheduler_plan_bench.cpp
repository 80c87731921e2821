// Planning against its anchors.
// BM_Scheduler_Reconcile/<tasks>/<workers>: one planning pass of that many staged tasks over
// that many workers that have not connected yet (16 per node); BM_Plan_LinearScan/<tasks>: one pass summing the same
// tasks' expected times. BM_Sim_Makespan/<scenario>/<schedule>: one simulated run; counters
// makespan/LB (LB = max(Σ actual / workers, longest)), steals and messages. Schedules:
// planned (this scheduler), load and worksteal (the two stock xdist modes as modelled by the
// simulator). BM_Sim_Sweep varies rebalance_delay or min_resolution of the planned schedule.
// The networkx data are two runs of its suite (scripts/gen_durations.sh).
#include <deque>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "scheduler/planner.h"
#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"
#include "scheduler/testing/sim.h"

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;
namespace sim = testing::sim;

// Times the real planner on staged tasks, and runs simulated schedules whose results are reported
// through counters. Plain benchmarks are registered by macro; the simulated ones are registered by
// the initialiser of `registered`, which builds the scenarios, derives the sweep variants and
// passes pointers to them into BM_Sim_Makespan. Those pointers are used long after registration,
// so the scenarios live in static containers whose elements do not move. Constructing `quiet`
// raises the log level first, as objects in one source file are initialised from top to bottom.
struct Quiet {
  Quiet() { log::set_min_level(log::Level::Error); }
};
const Quiet quiet;

// The arguments are fixed, so the reconcile and linear-scan benchmarks work on the same tasks for
// the same `n`.
std::vector<sim::SimTask> tasks_of(size_t n) { return sim::synthetic(n, sim::Dist::LogNormal, 200ms, 42); }

void BM_Scheduler_Reconcile(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto workers = static_cast<uint64_t>(state.range(1));
  const std::vector<sim::SimTask> src = tasks_of(n);
  for (auto _ : state) {
    state.PauseTiming();
    SchedulerArgs args;
    // 256 workers become 16 nodes of 16, and 8 workers one node of 8. The division drops a
    // remainder, so a count above 16 should be a multiple of 16: 40 would give two nodes, room for
    // 32.
    args.parallel.workers_per_node = std::min<uint64_t>(16, workers);
    args.parallel.node_count = workers / args.parallel.workers_per_node;
    auto clock = std::make_shared<testing::VirtualClock>();
    args.hub = std::make_unique<testing::ScriptedHub>(clock);
    args.clock = clock;
    args.db = testing::offline_db();
    args.env.web_addr = "http://bench.example//";
    auto s = Scheduler::create(std::move(args));
    for (uint64_t w = 0; w < workers; ++w) s->add_worker(w, ClientType::Pytest);
    // Deques, because the tasks and the scheduler keep pointers to elements while more are
    // appended.
    std::deque<TaskDef> defs;
    std::deque<Task> tasks;
    for (size_t i = 0; i < n; ++i) {
      TaskDef& d = defs.emplace_back();
      d.name = src[i].name;
      d.own_time = src[i].expected;
      WorkerTask wt;
      wt.kind = WorkerTaskKind::Test;
      wt.name = d.name;
      wt.task_id = TaskId{i, std::nullopt};
      Task& t = tasks.emplace_back(Task::create(&d, {Subtask{&d, std::move(wt)}}));
      s->stage_task(&t);
    }
    BisectPlanner planner;
    state.ResumeTiming();
    s->reconcile(planner);
    benchmark::DoNotOptimize(s->n_unfinished);
    state.PauseTiming();
    // Ends the scheduler while the tasks it points to still exist. `defs` and `tasks` are declared
    // after it and would otherwise be destroyed first.
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Scheduler_Reconcile)->Args({100000, 256})->Unit(benchmark::kMillisecond);

void BM_Plan_LinearScan(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<sim::SimTask> src = tasks_of(n);
  std::deque<TaskDef> defs;
  // The scan goes through pointers, so it pays for reaching each definition in memory as well as
  // for the addition.
  std::vector<const TaskDef*> ptrs;
  for (const auto& t : src) {
    TaskDef& d = defs.emplace_back();
    d.own_time = t.expected;
    ptrs.push_back(&d);
  }
  for (auto _ : state) {
    nanoseconds sum{0};
    for (const TaskDef* d : ptrs) sum += d->max_expected_time();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Plan_LinearScan)->Arg(100000)->Unit(benchmark::kMillisecond);

std::vector<sim::SimTask> networkx(size_t tiles, double scale) {
  // Loaded once, on the first call; later calls only copy and scale it.
  static const std::vector<sim::SimTask> base =
      sim::load_durations(VORN_BENCH_DATA "/networkx-2.8.8.a.json.zst", VORN_BENCH_DATA "/networkx-2.8.8.b.json.zst");
  std::vector<sim::SimTask> out;
  for (size_t k = 0; k < tiles; ++k)
    for (const auto& t : base) {
      sim::SimTask c = t;
      // The suffix keeps the names of different copies apart: "t#0", "t#1". A single copy gets
      // "#0" as well.
      c.name = t.name + "#" + std::to_string(k);
      // Expected and actual times are scaled alike, so the relative error of the estimates stays
      // the same, apart from truncation to whole nanoseconds.
      c.expected = std::chrono::duration_cast<nanoseconds>(t.expected * scale);
      c.actual = std::chrono::duration_cast<nanoseconds>(t.actual * scale);
      out.push_back(std::move(c));
    }
  return out;
}

std::map<std::string, sim::Scenario> scenarios() {
  std::map<std::string, sim::Scenario> out;
  for (uint64_t w : {4, 8, 16}) {
    sim::Scenario sc;
    sc.workers_per_node = w;
    sc.tasks = networkx(1, 1.0);
    out["networkx_" + std::to_string(w)] = std::move(sc);
  }
  {
    sim::Scenario sc;
    sc.workers_per_node = 64;
    // Twenty copies at ten times the duration make 200 times the total work, but the longest task
    // grows only tenfold. The lower bound is thus less likely to be set by one long task.
    sc.tasks = networkx(20, 10.0);
    out["networkx_x20_t10_64"] = std::move(sc);
  }
  {
    sim::Scenario sc;
    sc.workers_per_node = 16;
    sc.nodes = 16;
    // Median chosen so that Σ actual / 256 is about 600 s.
    sc.tasks = sim::synthetic(100000, sim::Dist::LogNormal, 200ms, 7);
    out["synthetic_1e5_256"] = std::move(sc);
  }
  {
    sim::Scenario sc;
    sc.workers_per_node = 16;
    sc.nodes = 4;
    sc.tasks = networkx(4, 1.0);
    for (size_t i = 0; i < sc.tasks.size(); ++i) {
      // One task in 100 needs the node mutex and one in 50 is for the main worker only. The two
      // never collide: a multiple of 100 leaves remainder 0 by 50, not 7.
      if (i % 100 == 0) sc.tasks[i].queue = QueueId::NodeMutex;
      if (i % 50 == 7) sc.tasks[i].queue = QueueId::MainOnly;
    }
    out["nodes_4x16_shares"] = std::move(sc);
  }
  return out;
}

void BM_Sim_Makespan(benchmark::State& state, const sim::Scenario* sc, sim::Schedule schedule) {
  sim::SimResult r;
  // `r` is overwritten by each iteration, so the counters describe the last run.
  for (auto _ : state) r = sim::simulate(*sc, schedule);
  const double lb = std::chrono::duration<double>(sim::lower_bound(*sc)).count();
  // 1.25 means that the run took a quarter longer than the lower bound. The scenario needs some
  // task time, or this divides by zero.
  state.counters["makespan/LB"] = std::chrono::duration<double>(r.makespan).count() / lb;
  state.counters["makespan_s"] = std::chrono::duration<double>(r.makespan).count();
  state.counters["LB_s"] = lb;
  state.counters["steals"] = static_cast<double>(r.steals);
  state.counters["messages"] = static_cast<double>(r.messages);
  // Check this before comparing makespans: 0 marks a run that did not finish.
  state.counters["finished"] = r.finished ? 1 : 0;
}

// The cost of each planning knob where the planned schedule misses its goal: one knob varied,
// the other at its default.
void register_sweeps(const std::map<std::string, sim::Scenario>& all) {
  // Static, and a deque, because each registered benchmark keeps `&v` after this function has
  // returned and while more variants are added.
  static std::deque<sim::Scenario> variants;
  // Three scenarios, two knobs and five values make 30 benchmarks, named like
  // "BM_Sim_Sweep/networkx_8/rebalance_delay_ms:100". `at` throws if a name here is missing from
  // `scenarios()`.
  for (const char* name : {"networkx_8", "nodes_4x16_shares", "networkx_x20_t10_64"}) {
    const sim::Scenario& base = all.at(name);
    for (const char* knob : {"rebalance_delay", "min_resolution"})
      for (int ms : {100, 250, 500, 1000, 2000}) {
        sim::Scenario& v = variants.emplace_back(base);
        (std::string_view(knob) == "rebalance_delay" ? v.settings.rebalance_delay : v.settings.min_resolution) =
            std::chrono::milliseconds(ms);
        benchmark::RegisterBenchmark(
            ("BM_Sim_Sweep/" + std::string(name) + "/" + knob + "_ms:" + std::to_string(ms)).c_str(),
            BM_Sim_Makespan, &v, sim::Schedule::Planned)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
  }
}

// The value is unused; the variable exists so that its initialiser runs at program start, before
// the benchmarks are. Six scenarios under three schedules add 18 benchmarks to the sweeps.
const bool registered = [] {
  // Static because the benchmarks keep `&sc`, the address of a map element, until they run.
  static const auto all = scenarios();
  register_sweeps(all);
  for (const auto& [name, sc] : all)
    for (auto schedule : {sim::Schedule::Planned, sim::Schedule::Load, sim::Schedule::Worksteal})
      benchmark::RegisterBenchmark(
          ("BM_Sim_Makespan/" + name + "/" + std::string(sim::schedule_name(schedule))).c_str(), BM_Sim_Makespan,
          &sc, schedule)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace vorn::scheduler
