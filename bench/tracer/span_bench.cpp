// Starting and finishing a span on a trace context against its floor: the two usage
// snapshots it takes (getrusage(RUSAGE_SELF) and two clocks each), and a clock_gettime pair.
// The argument is a number of idle threads started first: the kernel sums the usage of every
// thread of the process, so getrusage grows with them.
#include <benchmark/benchmark.h>

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tracer/tele_sender.h"
#include "tracer/trace_context.h"

namespace {

using namespace vorn;

const infra::ResourceMonitor& monitor() {
  static const auto* m = new infra::ResourceMonitor(infra::ResourceMonitor::create(std::chrono::seconds(60)));
  return *m;
}

// Idle threads kept alive for the rest of the program; grows to the largest count asked.
void ensure_idle_threads(size_t n) {
  // Never destroyed: the threads wait on them until the process ends.
  static auto* mu = new std::mutex();
  static auto* cv = new std::condition_variable();
  static size_t started = 0;
  std::lock_guard lock(*mu);
  for (; started < n; ++started) {
    std::thread([] {
      std::unique_lock l(*mu);
      cv->wait(l, [] { return false; });
    }).detach();
  }
}

tracer::TeleSender* unconfigured_sender() {
  tracer::TeleSettings s;
  s.max_queued_bytes = size_t{64} << 20;  // rows beyond are dropped (and counted)
  return new tracer::TeleSender(s);
}

tracer::TeleSender* configured_sender() {
  auto* t = new tracer::TeleSender();
  t->set_job_id(Uuid::new_v4());
  t->configure(tracer::TeleDbConfig{env::EnvType::Local, [] { return std::make_unique<tracer::NullTeleDb>(); }}, {});
  t->start_thread("tele_sender");
  return t;
}

tracer::TraceContextRef context(tracer::TeleSender* sender) {
  return tracer::TraceContext::create(Uuid::new_v4(), "p1", monitor().snapshot(true), 42, sender);
}

db::Span row(uint64_t flags = 0) {
  db::Span s = db::Span::create("test.function", "tests/test_module.py::test_something");
  s.flags = flags;
  return s;
}

void BM_Span_StartFinish_Unconfigured(benchmark::State& state) {
  ensure_idle_threads(static_cast<size_t>(state.range(0)));
  static auto ctx = context(unconfigured_sender());
  for (auto _ : state) {
    auto f = tracer::start_span(ctx, row()).finish(1);
    benchmark::DoNotOptimize(f);
  }
}

void BM_Span_StartFinish_Configured(benchmark::State& state) {
  ensure_idle_threads(static_cast<size_t>(state.range(0)));
  static auto ctx = context(configured_sender());
  for (auto _ : state) {
    auto f = tracer::start_span(ctx, row()).finish(1);
    benchmark::DoNotOptimize(f);
  }
}

void BM_Span_StartFinish_SubSpan(benchmark::State& state) {
  ensure_idle_threads(static_cast<size_t>(state.range(0)));
  static auto ctx = context(configured_sender());
  static auto parent = new tracer::SpanRef(tracer::start_span(ctx, row()));
  for (auto _ : state) {
    auto f = tracer::start_span(ctx, row(tracer::kSubSpanFlag)).finish(1);
    benchmark::DoNotOptimize(f);
  }
}

void BM_Span_TwoSnapshots(benchmark::State& state) {
  ensure_idle_threads(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto a = monitor().snapshot(false);
    auto b = monitor().snapshot(false);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_Span_ClockPair(benchmark::State& state) {
  ensure_idle_threads(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_MONOTONIC, &a);
    ::clock_gettime(CLOCK_REALTIME, &b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// Without idle threads first, then with 32 (the threads stay, so order matters).
BENCHMARK(BM_Span_StartFinish_Unconfigured)->Arg(0);
BENCHMARK(BM_Span_StartFinish_Configured)->Arg(0);
BENCHMARK(BM_Span_StartFinish_SubSpan)->Arg(0);
BENCHMARK(BM_Span_TwoSnapshots)->Arg(0);
BENCHMARK(BM_Span_ClockPair)->Arg(0);
BENCHMARK(BM_Span_StartFinish_Unconfigured)->Arg(32);
BENCHMARK(BM_Span_StartFinish_Configured)->Arg(32);
BENCHMARK(BM_Span_StartFinish_SubSpan)->Arg(32);
BENCHMARK(BM_Span_TwoSnapshots)->Arg(32);
BENCHMARK(BM_Span_ClockPair)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
