// The run reports' hot paths: BM_Report_FoldedResult (a passing result folded within the
// second: counters only) beside BM_Report_PrintedResult (the same result printed as a progress
// line to /dev/null); BM_Report_Json (a full job report as JSON) beside BM_Report_FlatJson
// (nlohmann's dump of a flat object of the same 100 integers).
#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"
#include "tracer/console.h"

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;

// Writes each message as a console line to /dev/null.
class DevNullSink : public log::Sink {
 public:
  DevNullSink() : out_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  // The newline is added here because the record's message is written as one whole console line.
  void write(const log::Record& r) override { out_.write_line(r.message + "\n"); }

 private:
  tracer::ConsoleOutput out_;
};

// A scheduler in the middle of a run, with figures that agree: 1000 expected, 400 passed, 600
// unfinished. Pointers to `def` are handed to the task, its subtask and the scheduler's
// `task_defs`, so a Fixture must stay where it was built and not be copied or moved.
struct Fixture {
  Fixture() {
    SchedulerArgs a;
    // The clock already exists here, since default member initialisers run before the
    // constructor's body. Hub and scheduler share it, so they agree on the time.
    a.hub = std::make_unique<testing::ScriptedHub>(clock);
    a.clock = clock;
    a.env.web_addr = "http://web.example";
    a.env.typ = env::EnvType::Offline;
    s = Scheduler::create(std::move(a));
    def.name = "tests/test_mod.py::test_case";
    WorkerTask wt;
    wt.name = def.name;
    task = Task::create(&def, {Subtask{&def, std::move(wt)}});
    s->task_defs.insert(&def);
    s->report.run_start_time = clock->utc_now();
    s->report.selected.n_expected = 1000;
    s->report.selected.passed.num = 400;
    s->n_unfinished = 600;
    span = db::Span::create("test", def.name);
    span.result = static_cast<uint8_t>(SpanResult::Ok);
    span.elapsed = 20'000'000;
  }
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
  std::unique_ptr<Scheduler> s;
  TaskDef def;
  Task task;
  db::Span span;
};

void BM_Report_FoldedResult(benchmark::State& state) {
  auto old = log::set_sink(std::make_shared<DevNullSink>());
  log::set_min_level(log::Level::Info);
  Fixture f;
  // The virtual clock is not advanced in the loop, so each result arrives at the very moment of
  // the last progress line and is folded into the counters.
  f.s->last_progress_line = f.clock->now();
  for (auto _ : state) f.s->log_progress(f.span, 1, false, f.task);
  log::set_sink(old);
}
BENCHMARK(BM_Report_FoldedResult);

void BM_Report_PrintedResult(benchmark::State& state) {
  auto old = log::set_sink(std::make_shared<DevNullSink>());
  log::set_min_level(log::Level::Info);
  Fixture f;
  f.s->n_unfinished = 0;  // nothing left: every result prints
  for (auto _ : state) f.s->log_progress(f.span, 1, false, f.task);
  log::set_sink(old);
}
BENCHMARK(BM_Report_PrintedResult);

// Fills the report with distinct, large values so that the numbers have realistic widths. `v`
// rises by 23 per group (one expected count, ten pairs, two retry counts), from 1,000,003 to
// 1,000,072 after three groups; coverage then takes 1,000,072 to 1,000,078.
JobReport full_report() {
  JobReport r;
  uint64_t v = 1'000'003;
  for (SelectResultGroup* g : {&r.new_, &r.selected, &r.redundant}) {
    g->n_expected = v++;
    // Braced initialisers are evaluated left to right, so the two `v++` are well defined: the
    // first pair becomes {1,000,004, 1,000,005,000,000}.
    for (TaskResultGroup* c : {&g->passed, &g->passed_flaky, &g->xfail, &g->xpass, &g->failed, &g->unfinished,
                               &g->skipped_in_code, &g->skipped_by_config, &g->skipped_redundant,
                               &g->skipped_after_error})
      *c = {v++, v++ * 1'000'000};
    g->n_pending_retry = v++;
    g->n_total_retries = v++;
  }
  r.coverage = {v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6};
  // The trailing 123,000,000 ns give the time a fractional part, .123 s.
  r.run_start_time = UtcTime(std::chrono::nanoseconds(1'772'913'600'123'000'000));
  r.eta = 123456789ns;
  r.error = "3 tasks did not finish";
  return r;
}

void BM_Report_Json(benchmark::State& state) {
  const JobReport r = full_report();
  for (auto _ : state) benchmark::DoNotOptimize(report_json(r));
}
BENCHMARK(BM_Report_Json);

void BM_Report_FlatJson(benchmark::State& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Keys k0 to k99 with the values 1,000,003 to 1,000,102, seven digits each. The object is built
  // once, outside the loop, so only the dump is timed.
  for (uint64_t i = 0; i < 100; ++i) j["k" + std::to_string(i)] = 1'000'003 + i;
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
BENCHMARK(BM_Report_FlatJson);

}  // namespace
}  // namespace vorn::scheduler
