/*
 * Ends a forked child that unwinds as far as its ForkGuard: the destructor logs a backtrace, runs
 * the registered flush if there is one, and leaves with exit_status_. The flush must come before
 * _exit, which runs nothing afterwards.
 */
#include "run/fork_guard.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/log.h"
#include "run/vassal_protocol.h"

namespace vorn::run {

namespace {
std::atomic<TelemetryFlush> g_flush{nullptr};
}

TelemetryFlush set_fork_guard_flush(TelemetryFlush flush) { return g_flush.exchange(flush); }

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    // names is null when backtrace_symbols cannot allocate; raw addresses are printed then.
    out += fmt::format("  {:>3}: {}\n", i, names ? names[i] : fmt::format("{}", frames[i]));
  }
  std::free(names);
  return out;
}

ForkGuard::~ForkGuard() {
  log::error(kLogTarget, "ForkGuard: child process did not exit normally, forcing exit({})\n{}", exit_status_,
             capture_backtrace());
  if (TelemetryFlush flush = g_flush.load()) flush(kForkGuardFlush);
  // No destructors, no atexit handlers: they belong to the parent's process image.
  ::_exit(exit_status_);
}

}  // namespace vorn::run
