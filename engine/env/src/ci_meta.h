// The CI identity of a run, read from the CI system's environment variables only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::env {

struct CiMeta {
  std::string pipeline_id;
  std::string job_id;
  std::string profile;
  std::string default_branch;  // reference prefixes stripped
  std::string base_branch;
  std::string branch;
  std::string base_commit;
  std::string commit;
  std::string repository;  // project-URI form
  std::string user_id;
  std::string user_login;
  std::string user_email;
  std::string job_uri;
  std::string profile_uri;
  std::string_view ci_system;  // "gitlab", "bitbucket", "github", "circleci" or empty
  std::string_view source;     // "ci-gitlab", ... or empty
  uint64_t node_count = 0;
  uint64_t node_index = 0;  // 0-based; below node_count whenever a CI system was detected

  // Detects the CI system from the environment. Throws vorn::Error with the failure's text
  // (logged first) when a detected system lacks a required variable or has a malformed or
  // out-of-range node variable; outside CI it never fails.
  static CiMeta detect();

  bool operator==(const CiMeta&) const = default;
};

// The host of the public GitHub service, prefixed to "owner/repo" to form a repository URI.
inline constexpr std::string_view kGithubHost = "github.com";

}  // namespace vorn::env
