// Held by code running in a forked child of the engine, so that the child never returns into
// the code of the process it was forked from: the child's normal path ends the process while
// the guard is held; if its work unwinds instead, the guard's destructor logs, flushes the
// telemetry (at most 5 s) and ends the process with the guard's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::run {

class ForkGuard {
 public:
  // Statuses in use: 7 a vassal's worker process, 3 a worker's forked test, 9 the worker's
  // in-process discovery child.
  explicit ForkGuard(int32_t exit_status) : exit_status_(exit_status) {}
  ~ForkGuard();  // does not return
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  int32_t exit_status() const { return exit_status_; }

 private:
  int32_t exit_status_;
};

inline constexpr std::chrono::seconds kForkGuardFlush{5};

// Replaces the guard's telemetry flush (tests); without one the guard flushes the process
// tracer's sender, if there is a tracer, waiting at most the given time.
using TelemetryFlush = void (*)(std::chrono::nanoseconds timeout);
TelemetryFlush set_fork_guard_flush(TelemetryFlush flush);

}  // namespace vorn::run
