// What the program graph needs from the run context's process-wide coverage switchboard.
// Implemented there; tests use small fakes.
#pragma once

#include <mutex>

#include "pgraph/deps_collector.h"

namespace vorn::pgraph {

class GlobalCoverage {
 public:
  virtual ~GlobalCoverage() = default;
  // The process-wide coverage lock: held around every recording call on a collector.
  virtual std::unique_lock<std::mutex> lock_coverage() = 0;
  // Adds one writer reference (`DepsCollector::add_writer_ref`); from zero, the switchboard
  // activates the collector, after deactivating the active ones whose count dropped to zero.
  // `DepsCollector::remove_writer_ref` is the matching decrement.
  virtual void add_writer_ref(DepsCollector& collector) = 0;
  // Deactivates an active collector: switches back on the probes it switched off and drops
  // its writer references.
  virtual void deactivate_collector(DepsCollector& collector) = 0;
  // The slot of the process's coverage statistics: fresh statistics when `enabled` (replacing
  // any earlier ones), none otherwise.
  virtual void install_stats(bool enabled) = 0;
};

}  // namespace vorn::pgraph
