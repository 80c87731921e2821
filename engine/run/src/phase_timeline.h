// Where a job's wall-clock time went: the master marks the end of each phase as it gets there,
// and `render` gives one block with every phase's duration, in the order they ran.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::run {

class PhaseTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PhaseTimeline(Clock::time_point start = Clock::now()) : start_(start), last_(start) {}

  // The phase named `name` ended at `at`: it ran since the previous mark (or the start). A
  // name marked again adds to its phase (a phase the run comes back to).
  void mark(std::string_view name, Clock::time_point at = Clock::now());
  // A span of its own, not on the sequence (e.g. Close to the vassal's exit inside shutdown).
  void note(std::string_view name, std::chrono::nanoseconds d);

  std::chrono::nanoseconds of(std::string_view name) const;
  // "vorn job timeline (ms):" then one line per phase and note, then the total.
  std::string render() const;

 private:
  struct Entry {
    std::string name;
    std::chrono::nanoseconds d{0};
    bool note = false;
  };
  Entry& entry(std::string_view name, bool note);

  Clock::time_point start_;
  Clock::time_point last_;
  std::vector<Entry> entries_;
};

}  // namespace vorn::run
