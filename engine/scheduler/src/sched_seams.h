// The scheduler's clock and the hooks it is given, apart from the scheduler itself so that
// their users need not parse it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/time_fmt.h"

namespace vorn::scheduler {

using Mono = std::chrono::steady_clock::time_point;
using std::chrono::nanoseconds;

// Monotonic and UTC time of the scheduler; a simulator drives it in virtual time.
class SchedClock {
 public:
  virtual ~SchedClock() = default;
  virtual Mono now() = 0;
  virtual UtcTime utc_now() = 0;
  // The machine's clocks.
  static std::shared_ptr<SchedClock> real();
};

// What the scheduler asks of the process's crash handler (shared with its signal handling,
// only read here). The crash handler implements it once it exists; without one the process
// is never taken as terminated.
class TerminationCheck {
 public:
  virtual ~TerminationCheck() = default;
  virtual bool check_is_terminated() const = 0;
  virtual std::optional<int> received_signal() const = 0;
  virtual std::optional<std::string> received_signal_name() const = 0;
};

// Hooks into components the scheduler does not own.
struct SchedulerSeams {
  std::shared_ptr<const TerminationCheck> crash;
  // Force-finishes the calling thread's open spans with the job's result at shutdown (the
  // tracer's trace-context close). Nothing when unset.
  std::function<void(uint8_t result)> close_trace;
};

}  // namespace vorn::scheduler
