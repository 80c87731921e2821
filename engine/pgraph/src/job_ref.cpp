#include "pgraph/job_ref.h"

#include <fmt/format.h>
#include "graph_serde/core/record_out_of_line.h"

namespace vorn::pgraph {

// The stored form (record.h: RecordOutOfLine); defined ahead of every use in this file.
constexpr auto graph_serde_describe(std::type_identity<JobRef>) {
  using namespace graph_serde;
  return record("JobRef", field<&JobRef::id>("id"), field<&JobRef::pretty_id>("pretty_id"),
                field<&JobRef::branch>("branch"), field<&JobRef::profile_uri>("profile_uri"),
                field<&JobRef::git_hash>("git_hash"), field<&JobRef::user_id>("user_id"),
                field<&JobRef::start_time>("start_time"), field<&JobRef::version>("version"))
      .with_default();
}

}  // namespace vorn::pgraph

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

namespace vorn::graph_serde {
template struct RecordOutOfLine<pgraph::JobRef>;
}  // namespace vorn::graph_serde
