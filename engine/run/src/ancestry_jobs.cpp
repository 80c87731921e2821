#include "run/ancestry_jobs.h"

#include <fmt/format.h>

#include "db/select_cols.h"
#include "api/db/ch_client.h"
#include "db/job_status.h"

namespace vorn::run {

std::vector<db::JobStatus> query_ancestry_jobs(const api::ChClient& ch, const std::vector<std::string>& commits,
                                               const std::vector<std::string>& branches,
                                               const std::string& profile_uri) {
  const std::string sql = fmt::format(
      "SELECT {} FROM job_status FINAL\n"
      "                         WHERE git_hash IN ? AND branch IN ? AND profile_uri = ?\n"
      "                         ORDER BY git_hash, num_ok DESC",
      db::build_select_cols<db::JobStatus>());
  return ch.query(sql).bind(commits).bind(branches).bind(profile_uri).fetch_all<db::JobStatus>();
}

}  // namespace vorn::run
