// The stored jobs along the checkout's Git ancestry.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn::api {
class ChClient;
}
namespace vorn::db {
struct JobStatus;
}

namespace vorn::run {

// Rows of `profile_uri` whose commit is one of `commits` and whose branch one of `branches`,
// by commit, the most successful first. Commits and branch names are bound as arrays, never
// spliced into the statement. Throws the client's error.
std::vector<db::JobStatus> query_ancestry_jobs(const api::ChClient& ch, const std::vector<std::string>& commits,
                                               const std::vector<std::string>& branches,
                                               const std::string& profile_uri);

// Finished jobs (OK or FAILED) of `profile_uri` on any branch whose commit is one of
// `commits`, by commit, the newest first. Throws the client's error.
std::vector<db::JobStatus> query_ancestry_baselines(const api::ChClient& ch, const std::vector<std::string>& commits,
                                                    const std::string& profile_uri);

// The newest finished job of `profile_uri` (any profile when nullopt) on one of `commits`
// (any commit when empty): what says why no baseline was found. Throws the client's error.
std::optional<db::JobStatus> newest_finished_job(const api::ChClient& ch, const std::vector<std::string>& commits,
                                                 const std::optional<std::string>& profile_uri);

}  // namespace vorn::run
