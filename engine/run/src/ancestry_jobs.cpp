/*
 * Builds SELECT statements over job_status and reads the rows back as db::JobStatus. The column
 * list comes from the same type that fetch_all fills, so the two stay in step. Values travel
 * through bind, which fills the question marks from left to right, so the order of the bind calls
 * must follow the order of the conditions in the text.
 */
#include "run/ancestry_jobs.h"

#include <optional>

#include <fmt/format.h>

#include "db/select_cols.h"
#include "api/db/ch_client.h"
#include "db/job_status.h"

namespace vorn::run {

std::vector<db::JobStatus> query_ancestry_jobs(const api::ChClient& ch, const std::vector<std::string>& commits,
                                               const std::vector<std::string>& branches,
                                               const std::string& profile_uri) {
  // DESC applies to num_ok alone. Commits come out in ascending hash order, not in the order of
  // `commits`, so a caller that wants the nearest ancestor has to look rows up by hash.
  const std::string sql = fmt::format(
      "SELECT {} FROM job_status FINAL\n"
      "                         WHERE git_hash IN ? AND branch IN ? AND profile_uri = ?\n"
      "                         ORDER BY git_hash, num_ok DESC",
      db::build_select_cols<db::JobStatus>());
  return ch.query(sql).bind(commits).bind(branches).bind(profile_uri).fetch_all<db::JobStatus>();
}

std::vector<db::JobStatus> query_ancestry_baselines(const api::ChClient& ch, const std::vector<std::string>& commits,
                                                    const std::string& profile_uri) {
  const std::string sql = fmt::format(
      "SELECT {} FROM job_status FINAL WHERE git_hash IN ? AND profile_uri = ? AND (result = 1 OR result = 2) "
      "ORDER BY git_hash, start_time DESC",
      db::build_select_cols<db::JobStatus>());
  return ch.query(sql).bind(commits).bind(profile_uri).fetch_all<db::JobStatus>();
}

std::optional<db::JobStatus> newest_finished_job(const api::ChClient& ch, const std::vector<std::string>& commits,
                                                 const std::optional<std::string>& profile_uri) {
  std::string sql = fmt::format("SELECT {} FROM job_status FINAL WHERE (result = 1 OR result = 2)",
                                db::build_select_cols<db::JobStatus>());
  if (!commits.empty()) sql += " AND git_hash IN ?";
  if (profile_uri) sql += " AND profile_uri = ?";
  sql += " ORDER BY start_time DESC LIMIT 1";
  auto q = ch.query(sql);
  // These tests must mirror the ones that added the conditions, in the same order. With no commits
  // and a profile, the statement holds one question mark and the profile is the only value bound.
  if (!commits.empty()) q = std::move(q).bind(commits);
  if (profile_uri) q = std::move(q).bind(*profile_uri);
  std::vector<db::JobStatus> rows = std::move(q).fetch_all<db::JobStatus>();
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace vorn::run
