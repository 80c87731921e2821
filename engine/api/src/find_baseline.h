// The newest finished job (OK or FAILED) of a profile on one branch: the baseline the test
// selection compares with.
#pragma once

#include <string>

namespace vorn::db {
struct JobStatus;
}  // namespace vorn::db

namespace vorn::api {
class ChClient;
class ChClientSync;
}  // namespace vorn::api

namespace vorn::api::find_baseline {

struct Request {
  std::string profile_uri;
  std::string branch;
  // Compare with the part of each stored profile_uri before its first '#' (every profile
  // of the project).
  bool match_project = false;

  // Throws api::Error: NotFound when the branch has none, Db for any other failure.
  db::JobStatus handle(const ChClient& client) const;
  db::JobStatus handle_sync(const ChClientSync& client) const;
};

}  // namespace vorn::api::find_baseline
