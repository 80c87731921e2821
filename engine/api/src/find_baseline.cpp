/*
 * Looks up the latest job of a branch with one of two accepted results and reports a missing row
 * as NotFound; the sync form runs the same code through block_on.
 */
#include "api/find_baseline.h"

#include <fmt/format.h>

#include "api/db/ch_client.h"
#include "db/job_status.h"

namespace vorn::api::find_baseline {

db::JobStatus Request::handle(const ChClient& client) const {
  // ClickHouse arrays count from 1, so "p#a" gives "p". Both forms have one placeholder, which
  // keeps the bind order below valid.
  const std::string_view cond = match_project ? "splitByChar('#', profile_uri)[1] = ?" : "profile_uri = ?";
  std::string sql = fmt::format(
      "SELECT * FROM job_status FINAL WHERE {} AND branch = ? AND (result = 1 OR result = 2) ORDER BY start_time DESC LIMIT 1",
      cond);
  try {
    return client.query(std::move(sql)).bind(profile_uri).bind(branch).fetch_one<db::JobStatus>();
  } catch (const db::ChError& e) {
    if (e.code() == db::ChErrorKind::RowNotFound) throw Error::not_found();
    throw Error::db(e);
  }
}

db::JobStatus Request::handle_sync(const ChClientSync& client) const {
  return client.block_on([&] { return handle(client.inner()); });
}

}  // namespace vorn::api::find_baseline
