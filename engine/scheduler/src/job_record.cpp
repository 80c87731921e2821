/*
 * Builds a job's row in memory from the workspace, CI and Git facts, then stores it. The row
 * leaves the builder without a serial from the database; the insert computes one inside its own
 * statement, and a second query finds it again by the job's id. The id therefore has to be set
 * before the insert.
 */
#include "scheduler/job_record.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "db/job_date.h"
#include "api/db/ch_client.h"
#include "db/job_status.h"
#include "env/ci_meta.h"
#include "env/workspace.h"
#include "env/git_worktree.h"

namespace vorn::scheduler {

namespace {

struct SerialRow {
  uint64_t serial = 0;
  static constexpr std::string_view kRowName = "SerialRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"serial"};
  static auto row_fields(auto& s) { return std::tie(s.serial); }
};

// Counts nanoseconds because UtcTime ticks in them, which is the unit fromUnixTimestamp64Nano
// expects.
int64_t unix_nanos(UtcTime t) { return t.time_since_epoch().count(); }

}  // namespace

db::JobStatus new_job(std::string profile_uri, std::string_view timezone, const std::optional<env::GitWorktree>& git,
                      const env::CiMeta& ci, std::string version, std::string_view profile, UtcTime now) {
  db::JobStatus job;
  // A named profile becomes part of the stored URI: profile "fast" appends "#profile=fast".
  job.profile_uri = profile.empty() ? std::move(profile_uri) : fmt::format("{}#profile={}", profile_uri, profile);
  // The date is the calendar day of `now` in the project's zone, so it can differ from the UTC day
  // of start_time. Serials are counted per this date.
  job.date = db::job_date(now, db::job_zone(timezone));
  job.start_time = now;
  job.time = now;
  job.id = Uuid::new_v4();
  job.external_id = ci.job_id;
  // CI values win over the worktree for the branch and the user; with neither source the field
  // keeps its default.
  if (!ci.branch.empty()) {
    job.branch = ci.branch;
  } else if (git) {
    job.branch = git->branch;
  }
  if (!ci.user_id.empty()) {
    job.user_id = ci.user_id;
  } else if (git) {
    job.user_id = git->user_email;
  }
  // The order is reversed for the commit: the worktree's own hash wins, and CI's value only fills
  // in when there is no worktree or its hash is empty.
  if (git && !git->commit_hash.empty()) {
    job.git_hash = git->commit_hash;
  } else if (!ci.commit.empty()) {
    job.git_hash = ci.commit;
  } else {
    job.git_hash = "unknown";
  }
  job.vorn_version = std::move(version);
  job.trigger = job.external_id.empty() ? "manual" : "ci";
  return job;
}

db::JobStatus new_job_in_cwd(const env::Workspace& workspace, const env::CiMeta& ci, std::string version,
                             std::string_view profile) {
  // Null outside a project; the row then gets an empty URI and an empty zone name.
  const env::Project* project = workspace.current_project.get();
  return new_job(project ? project->profile_uri() : std::string(), project ? project->config.timezone : "",
                 workspace.git_worktree, ci, std::move(version), profile,
                 std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void insert_job(db::JobStatus& job, const api::ChClientSync& client) {
  // The subquery takes the highest serial stored for the date and adds one, so 7 is followed by 8.
  // Turning insert_deduplicate off keeps ClickHouse from dropping the block as a repeat of an
  // earlier one.
  const uint64_t serial = client.block_on([&] {
    return api::run_query([&] {
      client.inner()
          .query(
              "INSERT INTO job_status (date, serial, id, external_id, start_time, time, profile_uri, branch, user_id, "
              "git_hash, vorn_version)SELECT ?, (SELECT max(serial) FROM job_status FINAL WHERE date = ?) + 1, ?, ?, "
              "fromUnixTimestamp64Nano(?), fromUnixTimestamp64Nano(?), ?, ?, ?, ?, ?SETTINGS insert_deduplicate = 0")
          .bind(job.date)
          .bind(job.date)
          .bind(job.id)
          .bind(job.external_id)
          .bind(unix_nanos(job.start_time))
          .bind(unix_nanos(job.time))
          .bind(job.profile_uri)
          .bind(job.branch)
          .bind(job.user_id)
          .bind(job.git_hash)
          .bind(job.vorn_version)
          .execute();
      return client.inner().query("SELECT serial FROM job_status FINAL WHERE id = ?").bind(job.id).fetch_one<SerialRow>().serial;
    });
  });
  // Assigned only after both queries succeeded, so an exception from either leaves the caller's
  // serial untouched.
  job.serial = serial;
}

}  // namespace vorn::scheduler
