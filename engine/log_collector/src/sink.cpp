/*
 * Routes each row to the registered target if there is one, else to the tracer's sender. The
 * choice is made anew for every row, so a change of target takes effect from the next row on.
 */
#include "log_collector/sink.h"

#include <mutex>

#include "tracer/tracer.h"

namespace vorn::log_collector {
namespace {

std::mutex g_target_lock;
std::shared_ptr<Sink> g_target;

// Returns a copy so that the sink is called outside the lock and outlives a concurrent
// replacement.
std::shared_ptr<Sink> current() {
  std::lock_guard lock(g_target_lock);
  return g_target;
}

}  // namespace

std::shared_ptr<Sink> set_telemetry_target(std::shared_ptr<Sink> t) {
  std::lock_guard lock(g_target_lock);
  return std::exchange(g_target, std::move(t));
}

// Without a registered target the rows go to the tracer's sender, once the tracer exists.
void TeleSink::resource(db::Resource row) {
  if (auto t = current()) {
    t->resource(std::move(row));
  } else if (auto* tracer = tracer::Tracer::current()) {
    tracer->sender().send_resource(std::move(row));
  }
}
void TeleSink::span(db::Span row) {
  if (auto t = current()) {
    t->span(std::move(row));
  } else if (auto* tracer = tracer::Tracer::current()) {
    tracer->sender().send_span(std::move(row));
  }
}
void TeleSink::log(db::Log row) {
  if (auto t = current()) {
    t->log(std::move(row));
  } else if (auto* tracer = tracer::Tracer::current()) {
    tracer->sender().send_log(std::move(row));
  }
}

}  // namespace vorn::log_collector
