/*
 * Adds up how long the named phases of a job took and prints them as a table. mark charges the
 * time since the previous mark to a phase, while note records a duration measured elsewhere, which
 * stays out of the total.
 */
#include "run/phase_timeline.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::run {

namespace {
double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

// Marks and notes of the same name are separate entries. Repeated use adds to the existing one, so
// the order is that of first use.
PhaseTimeline::Entry& PhaseTimeline::entry(std::string_view name, bool note) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.name == name && e.note == note; });
  if (it != entries_.end()) return *it;
  entries_.push_back(Entry{std::string(name), std::chrono::nanoseconds(0), note});
  return entries_.back();
}

void PhaseTimeline::mark(std::string_view name, Clock::time_point at) {
  // A mark out of order (a clock read before the previous one) counts as nothing.
  const auto d = std::max(at - last_, Clock::duration::zero());
  entry(name, false).d += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // Never moves back, so no stretch is counted twice: after marks at 5 ms and 3 ms, one at 9 ms
  // gets 4 ms, not 6.
  last_ = std::max(last_, at);
}

void PhaseTimeline::note(std::string_view name, std::chrono::nanoseconds d) { entry(name, true).d += d; }

// Sums the mark and the note of that name; an unknown name gives zero.
std::chrono::nanoseconds PhaseTimeline::of(std::string_view name) const {
  std::chrono::nanoseconds sum{0};
  for (const Entry& e : entries_)
    if (e.name == name) sum += e.d;
  return sum;
}

std::string PhaseTimeline::render() const {
  std::string out = "vorn job timeline (ms):";
  for (const Entry& e : entries_)
    if (!e.note) fmt::format_to(std::back_inserter(out), "\n  {:<14} {:>10.1f}", e.name, ms(e.d));
  // Runs up to the last mark, not to the time of the call.
  fmt::format_to(std::back_inserter(out), "\n  {:<14} {:>10.1f}", "total", ms(last_ - start_));
  for (const Entry& e : entries_)
    if (e.note) fmt::format_to(std::back_inserter(out), "\n  ({}) {:.1f}", e.name, ms(e.d));
  return out;
}

}  // namespace vorn::run
