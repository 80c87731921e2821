// The identity of one stored run (a job), and the tallies the test selection keeps for a
// baseline it loads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/time_fmt.h"
#include "base/uuid.h"
#include "graph_serde/core/serde.h"
#include "graph_serde/mem/stable_alloc.h"

namespace vorn::pgraph {

// Fields in declaration order, which is also the stored and the message order.
struct JobRef {
  Uuid id;
  std::string pretty_id;
  std::string branch;
  std::string profile_uri;
  std::string git_hash;
  std::string user_id;
  UtcTime start_time{};
  std::string version;

  // How long ago the job started: "{}m ago" under an hour (negative ages included),
  // "{}h ago" under 48 hours, else "{}d ago"; each truncated toward zero.
  std::string fmt_age() const;
  std::string fmt_age(UtcTime now) const;

  friend bool operator==(const JobRef&, const JobRef&) = default;

  // Message form: the fields in order; the id as the length 16 and its bytes, the start
  // time as RFC 3339 text.
  static auto msg_fields(auto& self) {
    return std::tie(self.id, self.pretty_id, self.branch, self.profile_uri, self.git_hash, self.user_id,
                    self.start_time, self.version);
  }

  // No field is required; a stored empty option reads as the default JobRef.
  friend constexpr auto graph_serde_describe(std::type_identity<JobRef>);  // in the .cpp
};

// A baseline's job and nine counters, zero when created. The job copy lives in the arena
// and is told apart by its address; the report owns it (its texts are heap strings).
struct BaselineReport {
  graph_serde::StableBox<JobRef> job;
  uint32_t tests = 0;               // spans of type "test" in the baseline
  uint32_t passed = 0;              // OK, XPASS, XFAIL or OK_FLAKY
  uint32_t failed = 0;              // FAILED, ERROR, INTERNAL_ERROR or TIMEOUT
  uint32_t not_taken = 0;           // baseline tests the registry did not take
  uint32_t reusable_required = 0;   // required tests whose baseline outcome was reusable
  uint32_t same_hash_modules = 0;   // paired modules with an unchanged content hash
  uint32_t same_units_modules = 0;  // paired modules whose units did not change
  uint32_t changes = 0;             // units added or removed, binary modules changed or deleted
  uint32_t not_reusable = 0;        // NOT_SET, FAILED, ERROR, KILLED, INTERNAL_ERROR,
                                    // SKIPPED_AFTER_ERROR or TIMEOUT

  static BaselineReport create(graph_serde::StableAlloc& arena, const JobRef& job);
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record form, declared in job_ref.cpp.
template <>
struct GraphSerde<pgraph::JobRef> : RecordOutOfLine<pgraph::JobRef> {
  static constexpr std::string_view type_name = "JobRef";
};
extern template struct RecordOutOfLine<pgraph::JobRef>;

}  // namespace vorn::graph_serde
