#include "pgraph/job_ref.h"

#include <fmt/format.h>

namespace vorn::pgraph {

std::string JobRef::fmt_age() const {
  return fmt_age(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string JobRef::fmt_age(UtcTime now) const {
  // In 128 bits: a stored start time may lie centuries away, beyond 64-bit nanoseconds.
  // Division truncates toward zero, as the age rules want.
  __extension__ using i128 = __int128;
  const i128 diff_ns = static_cast<i128>(now.time_since_epoch().count()) - start_time.time_since_epoch().count();
  const auto d = static_cast<int64_t>(diff_ns / 1'000'000'000);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  if (d < 172800) return fmt::format("{}h ago", d / 3600);
  return fmt::format("{}d ago", d / 86400);
}

BaselineReport BaselineReport::create(graph_serde::StableAlloc& arena, const JobRef& job) {
  return BaselineReport{graph_serde::StableBox<JobRef>::create(arena, job)};
}

}  // namespace vorn::pgraph
