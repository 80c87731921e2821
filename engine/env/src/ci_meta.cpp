/*
 * Works out which CI system the process runs under and fills a CiMeta from that system's
 * environment variables. CiMeta::detect picks the system by its pipeline or run id variable and
 * passes that id to one detect function, which fills the record in place. Required variables go
 * through read_env_str, which logs and throws when one is missing, while optional ones become
 * empty strings or defaults. Node numbers are brought to a zero-based index and then checked
 * against the node count. VORN_PROFILE and VORN_USER_EMAIL, when set, take precedence over what
 * the CI system supplies.
 */
#include "env/ci_meta.h"

#include <charconv>
#include <optional>

#include "base/fmt_util.h"
#include "base/log.h"
#include "env/home.h"
#include "env/git_worktree.h"
#include "lpath/normalize_uri.h"

namespace vorn::env {

namespace {

constexpr std::string_view kCiMetaLog = "ci_meta";

// Makes unset and empty look the same to the caller, so it suits only fields where an empty string
// means unknown.
std::string env_or_empty(const char* name) { return env_var(name).value_or(std::string()); }

std::string read_env_str(const char* name) {
  if (auto v = env_var(name)) return *v;
  log::error(kCiMetaLog, "Expected CI env var {} is not set", name);
  throw Error(fmt::format("{} env var is not set", name));
}

// An optional "+" and decimal digits, within 64 bits (from_chars takes no sign for unsigned
// types, so "-1" and "+-1" fail).
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // A lone "+" ends up here, as does an empty value.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12a" parses as 12 but stops before the "a", while 18446744073709551616
  // (2^64) consumes every digit and reports an overflow in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The default stands in for an unset variable only. A value that is set but malformed throws, so a
// typing error in the CI settings is not silently run as a single node.
uint64_t parse_env_num(const char* name, uint64_t default_value) {
  std::optional<std::string> v = env_var(name);
  if (!v) return default_value;
  if (auto n = parse_u64(*v)) return *n;
  log::error(kCiMetaLog, "CI env var {} is set but not a number: {}", name, debug_str(*v));
  throw Error(fmt::format("{} is not a number", name));
}

uint64_t parse_node_index() {
  // The variable counts from 1 and the result from 0: "3" gives 2, and unset gives 1 - 1 = 0.
  uint64_t n = parse_env_num("CI_NODE_INDEX", 1);
  // Without this test 0 - 1 would wrap round to the largest 64-bit number.
  if (n == 0) {
    log::error(kCiMetaLog, "CI_NODE_INDEX must be a 1-based index, got 0");
    throw Error("CI_NODE_INDEX is 0");
  }
  return n - 1;
}

// The scheduler places a node by node_index < node_count; a CI setting that breaks this
// fails like a malformed node variable.
void check_nodes(const CiMeta& m, const char* count_var, const char* index_var) {
  // Names the variable to blame: a count of 0 is the count's fault, otherwise an index at or past
  // the count is the index's. With CI_NODE_TOTAL=4 and CI_NODE_INDEX=5 the stored index is 4, so
  // the index variable is named and the log says node 4 of 4, in zero-based terms.
  const char* bad = m.node_count == 0 ? count_var : m.node_index >= m.node_count ? index_var : nullptr;
  if (bad == nullptr) return;
  log::error(kCiMetaLog, "CI env var {} is out of range: node {} of {}", bad, m.node_index, m.node_count);
  throw Error(fmt::format("{} is out of range", bad));
}

// Cuts at the first space, so the parallel jobs "test 1/3" and "test 2/3" both give the profile
// "test". A name without a space is kept whole, since find then returns npos.
std::string normalize_job_name(std::string_view name) {
  return std::string(name.substr(0, name.find(' ')));
}

std::string github_repository_uri(const std::string& repo) { return fmt::format("{}/{}", kGithubHost, repo); }

// The pipeline id is taken by value, used in the URIs and moved into pipeline_id as the last step;
// a use after that move would see an unspecified string. The other CI detect functions follow the
// same order.
void detect_gitlab(CiMeta& m, std::string pipeline, const std::optional<std::string>& vorn_profile,
                   const std::optional<std::string>& vorn_email) {
  m.ci_system = "gitlab";
  m.source = "ci-gitlab";
  // An explicit profile is taken as it stands; only the job name is shortened.
  if (vorn_profile) {
    m.profile = *vorn_profile;
  } else if (auto job_name = env_var("CI_JOB_NAME")) {
    m.profile = normalize_job_name(*job_name);
  } else {
    log::error(kCiMetaLog, "Neither VORN_PROFILE nor CI_JOB_NAME is set");
    throw Error("CI_JOB_NAME is not set");
  }
  std::string project_path = read_env_str("CI_PROJECT_PATH");
  m.job_id = read_env_str("CI_JOB_ID");
  m.job_uri = fmt::format("gitlab-pipe-job:{}:{}:{}", project_path, pipeline, m.job_id);
  // Leaves out the job id, so jobs of one pipeline with the same profile share this URI: pipeline
  // 42 and job "test 1/2" give "gitlab:pipe:profile:42:test".
  m.profile_uri = fmt::format("gitlab:pipe:profile:{}:{}", pipeline, m.profile);
  m.node_count = parse_env_num("CI_NODE_TOTAL", 1);
  m.node_index = parse_node_index();
  check_nodes(m, "CI_NODE_TOTAL", "CI_NODE_INDEX");
  m.default_branch = read_branch_env({"CI_DEFAULT_BRANCH"});
  m.base_branch = read_branch_env({"CI_MERGE_REQUEST_TARGET_BRANCH_NAME"});
  m.branch = read_branch_env({"CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "CI_COMMIT_BRANCH"});
  m.base_commit = env_or_empty("CI_MERGE_REQUEST_DIFF_BASE_SHA");
  std::optional<std::string> mr_sha = env_var("CI_MERGE_REQUEST_SOURCE_BRANCH_SHA");
  // The merge request's own head commit is preferred, but the variable can be present and empty,
  // so emptiness has to be tested as well as absence.
  m.commit = mr_sha && !mr_sha->empty() ? *mr_sha : env_or_empty("CI_COMMIT_SHA");
  if (auto url = env_var("CI_REPOSITORY_URL")) m.repository = lpath::normalize_dir_uri(*url);
  m.user_id = env_or_empty("GITLAB_USER_ID");
  m.user_login = env_or_empty("GITLAB_USER_LOGIN");
  m.user_email = vorn_email ? *vorn_email : env_or_empty("GITLAB_USER_EMAIL");
  m.pipeline_id = std::move(pipeline);
}

void detect_bitbucket(CiMeta& m, std::string pipeline, const std::optional<std::string>& vorn_profile,
                      const std::optional<std::string>& vorn_email) {
  m.ci_system = "bitbucket";
  m.source = "ci-bitbucket";
  std::string full_name = read_env_str("BITBUCKET_REPO_FULL_NAME");
  std::string build_number = read_env_str("BITBUCKET_BUILD_NUMBER");
  m.job_id = read_env_str("BITBUCKET_STEP_UUID");
  // There is no fallback to a job name here: without VORN_PROFILE the profile is empty and
  // profile_uri ends in ":".
  m.profile = vorn_profile.value_or(std::string());
  m.job_uri = fmt::format("bitbucket-pipe-step:{}:{}:{}", full_name, build_number, m.job_id);
  m.profile_uri = fmt::format("bitbucket:pipe:profile:{}:{}", pipeline, m.profile);
  m.node_count = parse_env_num("BITBUCKET_PARALLEL_STEP_COUNT", 1);
  // This step number already counts from 0, so it bypasses parse_node_index, which would subtract
  // one and refuse the first step.
  m.node_index = parse_env_num("BITBUCKET_PARALLEL_STEP", 0);
  check_nodes(m, "BITBUCKET_PARALLEL_STEP_COUNT", "BITBUCKET_PARALLEL_STEP");
  m.base_branch = read_branch_env({"BITBUCKET_PR_DESTINATION_BRANCH"});
  m.branch = read_branch_env({"BITBUCKET_BRANCH"});
  m.commit = env_or_empty("BITBUCKET_COMMIT");
  if (auto url = env_var("BITBUCKET_GIT_HTTP_ORIGIN")) m.repository = lpath::normalize_dir_uri(*url);
  m.user_id = env_or_empty("BITBUCKET_STEP_TRIGGERER_UUID");
  m.user_email = vorn_email.value_or(std::string());
  m.pipeline_id = std::move(pipeline);
}

void detect_github(CiMeta& m, std::string pipeline, const std::optional<std::string>& vorn_profile,
                   const std::optional<std::string>& vorn_email) {
  m.ci_system = "github";
  m.source = "ci-github";
  std::string repository = read_env_str("GITHUB_REPOSITORY");
  std::string attempt = read_env_str("GITHUB_RUN_ATTEMPT");
  m.job_id = read_env_str("GITHUB_JOB");
  m.profile = vorn_profile ? *vorn_profile : normalize_job_name(m.job_id);
  // The attempt is part of the job URI but not of the profile URI below, so a re-run gets a new
  // job URI and keeps its profile URI.
  m.job_uri = fmt::format("github-run-job:{}:{}:{}:{}", repository, pipeline, attempt, m.job_id);
  m.profile_uri = fmt::format("github:run:profile:{}:{}:{}", repository, pipeline, m.profile);
  m.node_count = parse_env_num("CI_NODE_TOTAL", 1);
  m.node_index = parse_node_index();
  check_nodes(m, "CI_NODE_TOTAL", "CI_NODE_INDEX");
  m.base_branch = read_branch_env({"GITHUB_BASE_REF"});
  m.branch = read_branch_env({"GITHUB_HEAD_REF", "GITHUB_REF_NAME"});
  m.commit = env_or_empty("GITHUB_SHA");
  m.repository = github_repository_uri(repository);
  m.user_id = env_or_empty("GITHUB_ACTOR_ID");
  m.user_login = env_or_empty("GITHUB_ACTOR");
  m.user_email = vorn_email.value_or(std::string());
  m.pipeline_id = std::move(pipeline);
}

void detect_circleci(CiMeta& m, std::string pipeline, const std::optional<std::string>& vorn_profile,
                     const std::optional<std::string>& vorn_email) {
  m.ci_system = "circleci";
  m.source = "ci-circleci";
  std::string user = read_env_str("CIRCLE_PROJECT_USERNAME");
  std::string project = fmt::format("{}/{}", user, read_env_str("CIRCLE_PROJECT_REPONAME"));
  std::string workflow = read_env_str("CIRCLE_WORKFLOW_ID");
  m.job_id = read_env_str("CIRCLE_WORKFLOW_JOB_ID");
  std::string build_url = read_env_str("CIRCLE_BUILD_URL");
  if (vorn_profile) {
    m.profile = *vorn_profile;
  } else if (auto job = env_var("CIRCLE_JOB")) {
    // Unlike the GitLab and GitHub job names, this one is used whole, without normalize_job_name.
    m.profile = *job;
  } else {
    log::error(kCiMetaLog, "Neither VORN_PROFILE nor CIRCLE_JOB is set");
    throw Error("CIRCLE_JOB is not set");
  }
  m.job_uri = fmt::format("circleci-workflow-job:{}:{}:{}:{}", project, pipeline, workflow, build_url);
  m.profile_uri = fmt::format("circleci:workflow:profile:{}:{}", m.job_id, m.profile);
  m.node_count = parse_env_num("CIRCLE_NODE_TOTAL", 1);
  m.node_index = parse_env_num("CIRCLE_NODE_INDEX", 0);
  check_nodes(m, "CIRCLE_NODE_TOTAL", "CIRCLE_NODE_INDEX");
  m.branch = read_branch_env({"CIRCLE_BRANCH"});
  m.commit = env_or_empty("CIRCLE_SHA1");
  if (auto url = env_var("CIRCLE_REPOSITORY_URL")) m.repository = lpath::normalize_dir_uri(*url);
  m.user_login = env_or_empty("CIRCLE_USERNAME");
  m.user_email = vorn_email.value_or(std::string());
  m.pipeline_id = std::move(pipeline);
}

// Fallback when no CI system is recognised. Nothing is read through read_env_str, so a missing
// variable leaves its field empty instead of throwing, and the system, source, job and node fields
// keep CiMeta's initial values.
void detect_none(CiMeta& m, const std::optional<std::string>& vorn_profile,
                 const std::optional<std::string>& vorn_email) {
  m.branch = read_branch_env({"GIT_BRANCH"});
  m.profile = vorn_profile.value_or(std::string());
  m.user_email = vorn_email.value_or(std::string());
  m.commit = env_or_empty("GIT_COMMIT_HASH");
  if (auto url = env_var("CI_REPOSITORY_URL")) {
    m.repository = lpath::normalize_dir_uri(*url);
  } else if (auto repo = env_var("GITHUB_REPOSITORY")) {
    m.repository = github_repository_uri(*repo);
  }
}

}  // namespace

CiMeta CiMeta::detect() {
  const std::optional<std::string> vorn_profile = env_var("VORN_PROFILE");
  const std::optional<std::string> vorn_email = env_var("VORN_USER_EMAIL");
  CiMeta m;
  // The order decides when several ids are present: with both CI_PIPELINE_ID and GITHUB_RUN_ID
  // set, the GitLab branch is taken. Once a branch is chosen, an error in it reaches the caller;
  // the next system is not tried.
  if (auto gitlab = env_var("CI_PIPELINE_ID")) {
    detect_gitlab(m, std::move(*gitlab), vorn_profile, vorn_email);
  } else if (auto bitbucket = env_var("BITBUCKET_PIPELINE_UUID")) {
    detect_bitbucket(m, std::move(*bitbucket), vorn_profile, vorn_email);
  } else if (auto github = env_var("GITHUB_RUN_ID")) {
    detect_github(m, std::move(*github), vorn_profile, vorn_email);
  } else if (auto circle = env_var("CIRCLE_PIPELINE_ID")) {
    detect_circleci(m, std::move(*circle), vorn_profile, vorn_email);
  } else {
    detect_none(m, vorn_profile, vorn_email);
  }
  return m;
}

}  // namespace vorn::env
