/*
 * Finds threads that missed their deadline and ends the process with a fixed status. check_kickers
 * looks at the table at most once per interval, starts the last-resort timer for an expired live
 * thread, logs the backtraces and returns the kicker. exit_on_deadlock then kills the descendants,
 * closes the root context and attempts a final write, while the timer bounds how long all this may
 * take.
 */
#include "tracer/watchdog.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "infra/os_threads.h"
#include "infra/process.h"
#include "tracer/final_write.h"
#include "tracer/runtime_debug.h"
#include "tracer/tele_sender.h"

namespace vorn::tracer {

namespace {

void* watchdog_main(void*) {
  ::pthread_setname_np(::pthread_self(), "deadlock_watchdog");
  struct timespec ts {kDeadlockWatchdogDelay.count(), 0};
  // An interrupted nanosleep stores the remaining time in ts, so signals do not restart the full
  // delay.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  ::_exit(kDeadlockExitStatus);
}

}  // namespace

void start_deadlock_watchdog() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  ::pthread_create(&th, &attr, watchdog_main, nullptr);
  ::pthread_attr_destroy(&attr);
}

// When several live threads have expired, the one visited last is returned.
std::optional<Kicker> TeleSender::check_kickers(std::chrono::steady_clock::time_point& next_check,
                                                KickerTable& kickers) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check) return std::nullopt;
  next_check = now + kKicksInterval;
  std::optional<Kicker> found;
  // Collected here and erased after the loop, because erasing the current entry would invalidate
  // the iterator.
  std::vector<uint32_t> gone;
  for (const auto& [tid, kicker] : kickers) {
    if (!(kicker.deadline < now)) continue;
    const auto tids = infra::get_current_process_tids();
    if (std::find(tids.begin(), tids.end(), tid) == tids.end()) {
      log::warn("tele_sender", "Kicker thread {} no longer exists, removing", tid);
      gone.push_back(tid);
      continue;
    }
    // First, so that nothing below (a lock the stuck thread holds) can keep the process alive.
    start_deadlock_watchdog();
    log::warn("tele_sender", "Thread {} appears deadlocked after {}s!", tid,
              std::chrono::duration_cast<std::chrono::seconds>(kicker.timeout).count());
    log_all_backtraces();
    found = kicker;
  }
  for (uint32_t tid : gone) kickers.erase(tid);
  return found;
}

void TeleSender::exit_on_deadlock(const Kicker& kicker, SendBuffer& buffer, TeleQueue::Rx& rx,
                                  KickerTable& kickers) {
  // No exception may leave this block, or the _exit below would not be reached.
  try {
    const size_t first = infra::kill_descendant_processes();
    // The second pass catches processes that a descendant forked while the first was under way.
    const size_t second = infra::kill_descendant_processes();
    log::warn("tele_sender", "Killed {} descendant processes + {} on second pass", first, second);
    auto frames = close_root_context(
        13, fmt::format("Timeout after {}s", std::chrono::duration_cast<std::chrono::seconds>(kicker.timeout).count()));
    final_write(std::move(frames), buffer, rx, kickers);
  } catch (const std::exception& e) {
    log::error("tele_sender", "Final write after a deadlock failed: {}", e.what());
  } catch (...) {
  }
  ::_exit(kDeadlockExitStatus);
}

}  // namespace vorn::tracer
