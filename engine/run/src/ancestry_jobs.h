// The stored jobs of post-merge branches along the checkout's Git ancestry.
#pragma once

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

}  // namespace vorn::run
