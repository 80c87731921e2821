// The master's handling of results against decoding them: BM_Scheduler_Results polls a
// ScriptedHub and counts TaskFinished results (256 workers, 10^5 tasks, info lines off);
// BM_Scheduler_DecodeOnly decodes the same message bytes. Both report items per second.
#include <deque>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHub;
using testing::VirtualClock;

// Holds one fixed workload: task definitions, their tasks, and the encoded results that the
// workers would send back. The constructor gives each worker a contiguous block of tasks and
// slices the results across the blocks, one batch per position. `scheduler()` builds a fresh
// Scheduler over the same tasks, takes it through connection and work requests, and queues the
// batches on its hub; BM_Scheduler_Results then polls until the hub is idle.
// BM_Scheduler_DecodeOnly walks the batches directly. The data is shared by both benchmarks and
// all iterations, so `scheduler()` has to reset what an earlier run changed.
struct Run {
  size_t workers, n_tasks;
  std::deque<TaskDef> defs;
  std::deque<Task> tasks;
  // Batch k: the k-th result of every worker that has one.
  std::vector<std::vector<hub::PollEvent>> batches;

  Run(size_t w, size_t n) : workers(w), n_tasks(n) {
    for (size_t i = 0; i < n; ++i) {
      // A deque keeps its elements in place as it grows, so `&d` stays valid in the task below.
      TaskDef& d = defs.emplace_back();
      d.name = "tests/test_mod_" + std::to_string(i / 50) + ".py::test_" + std::to_string(i);
      d.own_time = 10ms;
      d.select.n_baselines = static_cast<uint8_t>(i % 3);
      d.select.selected = i % 2 == 0;
      WorkerTask wt;
      wt.kind = WorkerTaskKind::Test;
      wt.name = d.name;
      wt.task_id = TaskId{i, std::nullopt};
      wt.attempt = 1;
      Task& t = tasks.emplace_back(Task::create(&d, {Subtask{&d, std::move(wt)}}));
      t.planned = 10ms;
    }
    // Rounded up: 100,000 tasks over 256 workers give 391 each. The last worker starts at 255 *
    // 391 = 99,705 and has only 295, so from batch 295 on it is skipped.
    const size_t per = (n + w - 1) / w;
    for (size_t k = 0; k < per; ++k) {
      std::vector<hub::PollEvent> b;
      for (size_t wk = 0; wk < w; ++wk) {
        const size_t i = wk * per + k;
        if (i >= n) continue;
        TaskFinishedMsg m;
        m.task_id = TaskId{i, std::nullopt};
        m.span = db::Span::create("test", defs[i].name);
        m.span.result = static_cast<uint8_t>(i % 17 == 0 ? pgraph::SpanResult::Failed : pgraph::SpanResult::Ok);
        m.span.elapsed = 10'000'000;
        m.payload.assign(64, 7);
        b.push_back(testing::worker_message(wk, w2s::TaskFinished{std::move(m)}));
      }
      batches.push_back(std::move(b));
    }
  }

  // A scheduler whose workers are connected and have their queues on their side.
  std::pair<std::unique_ptr<Scheduler>, ScriptedHub*> scheduler() {
    auto clock = std::make_shared<VirtualClock>();
    SchedulerArgs a;
    a.parallel.node_count = 1;
    a.parallel.workers_per_node = workers;
    auto h = std::make_unique<ScriptedHub>(clock);
    // Taken before the move. The scheduler owns the hub from then on, so this pointer is good only
    // while the scheduler lives.
    ScriptedHub* hub = h.get();
    a.hub = std::move(h);
    a.db = testing::offline_db();
    a.clock = clock;
    auto s = Scheduler::create(std::move(a));
    // Must match the constructor's split, or results would come from workers that do not hold the
    // tasks.
    const size_t per = (n_tasks + workers - 1) / workers;
    std::vector<hub::PollEvent> hellos;
    for (size_t w = 0; w < workers; ++w) {
      s->add_worker(w, ClientType::Pytest);
      std::vector<Task*> mine;
      for (size_t i = w * per; i < std::min(n_tasks, (w + 1) * per); ++i) {
        tasks[i].finished = 0;
        mine.push_back(&tasks[i]);
      }
      s->add_worker_tasks(w, mine);
      hellos.push_back(testing::worker_hello(w, testing::process_uuid(w)));
    }
    // Assigned in place: addresses held by tasks stay valid, while the fields beyond these four
    // return to their defaults.
    for (TaskDef& d : defs) d = TaskDef{d.fixture_time, d.own_time, d.name, d.select};
    // The order matters: the hellos are polled before work is requested, and the results are
    // queued last so that this setup poll can't consume them.
    hub->push(std::move(hellos));
    s->poll(0ns, nullptr);
    for (size_t w = 0; w < workers; ++w) s->handle_work_request(w, 0);
    s->reconcile_vassal(0);
    hub->sent.clear();
    // Passed without a move, because the batches are needed again by later iterations.
    for (auto& b : batches) hub->push(b);
    return {std::move(s), hub};
  }
};

// Built on first use, before either benchmark's timed loop, and then kept for the whole process.
Run& shared_run() {
  static Run run(256, 100'000);
  return run;
}

void BM_Scheduler_Results(benchmark::State& state) {
  log::set_min_level(log::Level::Warning);
  Run& run = shared_run();
  size_t results = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [s, hub] = run.scheduler();
    state.ResumeTiming();
    while (!hub->idle()) {
      auto evs = s->poll(0ns, nullptr);
      // A poll may return other events too, so only finished tasks are counted as items.
      for (const auto& e : evs) results += std::holds_alternative<ev::TaskFinished>(e) ? 1 : 0;
      benchmark::DoNotOptimize(evs.data());
    }
    state.PauseTiming();
    if (!s->all_finished()) state.SkipWithError("results were lost");
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(results));
}

void BM_Scheduler_DecodeOnly(benchmark::State& state) {
  Run& run = shared_run();
  size_t results = 0;
  for (auto _ : state) {
    for (const auto& b : run.batches)
      for (const auto& e : b) {
        auto m = decode_worker2sched(e.data.span());
        benchmark::DoNotOptimize(m);
        ++results;
      }
  }
  state.SetItemsProcessed(static_cast<int64_t>(results));
}

BENCHMARK(BM_Scheduler_Results)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scheduler_DecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::scheduler
