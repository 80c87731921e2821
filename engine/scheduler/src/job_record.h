// The job's row: built in memory when a node's session is built, inserted by the master
// (the database assigns the serial of the job's date).
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "base/time_fmt.h"

namespace vorn::api {
class ChClientSync;
}
namespace vorn::db {
struct JobStatus;
}
namespace vorn::env {
struct CiMeta;
struct GitWorktree;
class Workspace;
}  // namespace vorn::env

namespace vorn::scheduler {

// The row of a new job created now. An unknown project time zone is logged and the date
// taken in UTC; never fails otherwise.
db::JobStatus new_job_in_cwd(const env::Workspace& workspace, const env::CiMeta& ci, std::string version,
                             std::string_view profile);
// As new_job_in_cwd, at `now`, with the project's profile URI and zone name and the Git facts
// given.
db::JobStatus new_job(std::string profile_uri, std::string_view timezone, const std::optional<env::GitWorktree>& git,
                      const env::CiMeta& ci, std::string version, std::string_view profile, UtcTime now);

// Inserts the row with the next serial of its date and reads that serial back into `job`.
// Throws api::Error (Db) unchanged from the client; the serial stays 0 when the insert fails.
void insert_job(db::JobStatus& job, const api::ChClientSync& client);

}  // namespace vorn::scheduler
