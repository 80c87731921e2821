// The deadlock watchdog's constants and its last-resort thread.
#pragma once

#include <chrono>

namespace vorn::tracer {

// How often the sender thread checks the kickers.
inline constexpr std::chrono::seconds kKicksInterval{1};
// The exit status of a process found deadlocked, and how long its final work may take.
inline constexpr int kDeadlockExitStatus = 187;
inline constexpr std::chrono::seconds kDeadlockWatchdogDelay{5};

// Starts a detached thread named "deadlock_watchdog" that ends the process with
// kDeadlockExitStatus after kDeadlockWatchdogDelay, without any clean-up. A failure to
// start it is ignored.
void start_deadlock_watchdog();

}  // namespace vorn::tracer
