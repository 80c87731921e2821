// Handing a span row to the telemetry sender (configured, its thread writing into a
// database that keeps nothing) against a bare locked deque push of the same row.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "tracer/tele_sender.h"

namespace {

using namespace vorn;

db::Span row() {
  db::Span s = db::Span::create("test.function", "tests/test_module.py::test_something");
  s.attribs.emplace_back("worker", "w1");
  return s;
}

tracer::TeleSender& sender() {
  static tracer::TeleSender* s = [] {
    auto* t = new tracer::TeleSender();
    t->set_job_id(Uuid::new_v4());
    t->configure(tracer::TeleDbConfig{env::EnvType::Local, [] { return std::make_unique<tracer::NullTeleDb>(); }}, {});
    t->start_thread("tele_sender");
    return t;
  }();
  return *s;
}

void BM_TeleSender_SendSpan(benchmark::State& state) {
  auto& s = sender();
  const db::Span r = row();
  for (auto _ : state) s.send_span(r);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) s.flush(std::nullopt);
}
BENCHMARK(BM_TeleSender_SendSpan)->Threads(1)->Threads(8)->UseRealTime();

std::mutex g_mu;
std::deque<db::Span> g_deque;

// The anchor: the same copy of the row pushed under a plain mutex; the deque is emptied
// outside the lock now and then, as a consumer would.
void BM_TeleSender_MutexDequePush(benchmark::State& state) {
  const db::Span r = row();
  for (auto _ : state) {
    db::Span copy = r;
    std::deque<db::Span> drained;
    {
      std::lock_guard lock(g_mu);
      g_deque.push_back(std::move(copy));
      if (g_deque.size() >= 65536) drained.swap(g_deque);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TeleSender_MutexDequePush)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
