/*
 * Derives from a job row its short text reference and the program graph's reference, which embeds
 * that text.
 */
#include "db/job_status.h"

#include <fmt/format.h>

namespace vorn::db {

std::string JobStatus::pretty() const {
  const std::chrono::year_month_day ymd(date);
  // Only month and day are padded, so the length varies with the serial.
  return fmt::format("j{:02}{:02}.{}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), serial);
}

pgraph::JobRef JobStatus::to_job_ref() const {
  return pgraph::JobRef{id, pretty(), branch, profile_uri, git_hash, user_id, start_time, version};
}

}  // namespace vorn::db
