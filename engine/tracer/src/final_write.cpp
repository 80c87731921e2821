#include "tracer/final_write.h"

#include <chrono>

#include "base/error.h"
#include "tracer/bounded_lock.h"
#include "tracer/tele_sender.h"
#include "tracer/tracer.h"

namespace vorn::tracer {

std::vector<SpanFrame> close_root_context(uint8_t result, std::string_view message) {
  Tracer* t = Tracer::current();
  if (t == nullptr) return {};
  TraceContextRef old = t->root_context();
  TraceContext::Lock lock(old->mu, std::defer_lock);
  TraceContextRef fresh;
  if (lock_within(lock, std::chrono::seconds(1))) {
    fresh = TraceContext::create(old->resource_id, old->short_id, old->base, old->inherited_parent, &old->sender());
  } else {
    // The holder may be the stuck thread: leave its context alone, but still stop new spans.
    auto res = t->resource();
    fresh = TraceContext::create(res->id, res->short_id, t->monitor().snapshot(false), std::nullopt, &t->sender());
  }
  {
    auto fresh_lock = fresh->lock();
    fresh->close_stack(0, "");
  }
  t->set_root_context(fresh);
  if (!lock.owns_lock()) return {};
  // Closed under the lock still: a thread that took the old context before the swap may
  // wait on it, and must then find it inactive.
  return old->close_stack(result, message);
}

void TeleSender::final_write(std::vector<SpanFrame> frames, SendBuffer& buffer, TeleQueue::Rx& rx,
                             KickerTable& kickers) {
  const TeleDbConfig* cfg = db_config_.load(std::memory_order_acquire);
  if (cfg == nullptr) throw Error("final write without a role configuration");
  std::unique_ptr<TeleDb> db = cfg->make_db();
  if (!db) throw Error("final write without a database client");
  const Uuid job = job_id();
  for (SpanFrame& f : frames) {
    f.span.job_id = job;
    buffer.handle_received(TeleMessage(std::move(f.span)), *db, kickers);
  }
  while (auto m = rx.try_recv()) buffer.handle_received(std::move(*m), *db, kickers);
  buffer.flush(*db);
}

}  // namespace vorn::tracer
