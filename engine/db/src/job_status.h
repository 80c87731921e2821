// The job row: one row of `job_status` per status save of a test job.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "db/rowbinary.h"
#include "pgraph/job_ref.h"

namespace vorn::db {

struct JobStatus {
  Uuid id;
  std::string external_id;
  Date date{};
  uint64_t serial = 0;
  UtcTime start_time{};
  std::string profile_uri;
  std::string branch;
  std::string user_id;
  std::string git_hash;
  std::string vorn_version;
  std::string profile;
  std::string trigger;
  std::string version;
  UtcTime time{};
  Uuid master_baseline_id;
  Uuid branch_baseline_id;
  uint64_t num_failures = 0;
  uint64_t num_ok = 0;
  uint8_t result = 0;
  std::string error;
  std::string report;

  static constexpr std::string_view kRowName = "JobStatus";
  static constexpr std::array<std::string_view, 21> kColumns = {
      "id",      "external_id", "date",    "serial", "start_time",         "profile_uri",        "branch",
      "user_id", "git_hash",    "vorn_version", "profile", "trigger",       "version",            "time",
      "master_baseline_id", "branch_baseline_id", "num_failures", "num_ok", "result", "error", "report"};
  static auto row_fields(auto& s) {
    return std::tie(s.id, s.external_id, s.date, s.serial, s.start_time, s.profile_uri, s.branch, s.user_id, s.git_hash,
                    s.vorn_version, s.profile, s.trigger, s.version, s.time, s.master_baseline_id, s.branch_baseline_id,
                    s.num_failures, s.num_ok, s.result, s.error, s.report);
  }

  // The short reference "j{MMDD}.{serial}", e.g. j0307.12.
  std::string pretty() const;
  // Replaces the whole of `out` with pretty().
  void update_ref(std::string& out) const { out = pretty(); }
  // The program graph's reference to this stored run (texts copied; `version`, not
  // `vorn_version`).
  pgraph::JobRef to_job_ref() const;

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

}  // namespace vorn::db
