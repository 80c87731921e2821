/*
 * Last stop for a forked child whose work unwinds past its guard: the destructor logs a backtrace,
 * flushes telemetry through the installed function or else the current tracer's sender, and exits
 * without returning to the caller.
 */
#include "run/fork_guard.h"

#include <unistd.h>

#include <atomic>

#include "base/log.h"
#include "run/vassal_protocol.h"
#include "tracer/logger.h"
#include "tracer/tracer.h"

namespace vorn::run {

namespace {
std::atomic<TelemetryFlush> g_flush{nullptr};
}

// Hands back the previous flush so a caller can restore it; null selects the tracer path.
TelemetryFlush set_fork_guard_flush(TelemetryFlush flush) { return g_flush.exchange(flush); }

ForkGuard::~ForkGuard() {
  log::error(kLogTarget, "ForkGuard: child process did not exit normally, forcing exit({})\n{}", exit_status_,
             tracer::capture_backtrace());
  if (TelemetryFlush flush = g_flush.load()) {
    flush(kForkGuardFlush);
  } else if (tracer::Tracer* t = tracer::Tracer::current()) {
    t->sender().flush(kForkGuardFlush);
  }
  // No destructors, no atexit handlers: they belong to the parent's process image.
  ::_exit(exit_status_);
}

}  // namespace vorn::run
