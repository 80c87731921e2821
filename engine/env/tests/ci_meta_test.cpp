// CI detection per system (identities, nodes, failure texts) and the branch-name helpers.
#include "env/ci_meta.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "env/git_worktree.h"
#include "env_fixture.h"

namespace vorn::env {
namespace {

using testing::ScopedEnv;

// Every variable detection reads; each case starts with all of them unset.
constexpr const char* kAllVars[] = {
    "VORN_PROFILE", "VORN_USER_EMAIL", "CI_PIPELINE_ID", "BITBUCKET_PIPELINE_UUID", "GITHUB_RUN_ID",
    "CIRCLE_PIPELINE_ID", "CI_JOB_NAME", "CI_PROJECT_PATH", "CI_JOB_ID", "CI_NODE_TOTAL", "CI_NODE_INDEX",
    "CI_DEFAULT_BRANCH", "CI_MERGE_REQUEST_TARGET_BRANCH_NAME", "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME",
    "CI_COMMIT_BRANCH", "CI_MERGE_REQUEST_DIFF_BASE_SHA", "CI_MERGE_REQUEST_SOURCE_BRANCH_SHA", "CI_COMMIT_SHA",
    "CI_REPOSITORY_URL", "GITLAB_USER_ID", "GITLAB_USER_LOGIN", "GITLAB_USER_EMAIL", "BITBUCKET_REPO_FULL_NAME",
    "BITBUCKET_BUILD_NUMBER", "BITBUCKET_STEP_UUID", "BITBUCKET_PARALLEL_STEP_COUNT", "BITBUCKET_PARALLEL_STEP",
    "BITBUCKET_PR_DESTINATION_BRANCH", "BITBUCKET_BRANCH", "BITBUCKET_COMMIT", "BITBUCKET_GIT_HTTP_ORIGIN",
    "BITBUCKET_STEP_TRIGGERER_UUID", "GITHUB_REPOSITORY", "GITHUB_RUN_ATTEMPT", "GITHUB_JOB", "GITHUB_BASE_REF",
    "GITHUB_HEAD_REF", "GITHUB_REF_NAME", "GITHUB_SHA", "GITHUB_ACTOR_ID", "GITHUB_ACTOR", "CIRCLE_PROJECT_USERNAME",
    "CIRCLE_PROJECT_REPONAME", "CIRCLE_WORKFLOW_ID", "CIRCLE_WORKFLOW_JOB_ID", "CIRCLE_BUILD_URL", "CIRCLE_JOB",
    "CIRCLE_NODE_TOTAL", "CIRCLE_NODE_INDEX", "CIRCLE_BRANCH", "CIRCLE_SHA1", "CIRCLE_REPOSITORY_URL",
    "CIRCLE_USERNAME", "GIT_BRANCH", "GIT_COMMIT_HASH"};

using Vars = std::vector<std::pair<const char*, std::string>>;

class CleanEnv {
 public:
  explicit CleanEnv(const Vars& vars) {
    for (const char* v : kAllVars) env_.unset(v);
    for (const auto& [k, v] : vars) env_.set(k, v);
  }

 private:
  ScopedEnv env_;
};

const Vars kGitlab = {{"CI_PIPELINE_ID", "77"}, {"CI_JOB_NAME", "pytest 2/4"}, {"CI_PROJECT_PATH", "team/app"},
                      {"CI_JOB_ID", "901"}};
const Vars kBitbucket = {{"BITBUCKET_PIPELINE_UUID", "{p-1}"}, {"BITBUCKET_REPO_FULL_NAME", "team/app"},
                         {"BITBUCKET_BUILD_NUMBER", "12"}, {"BITBUCKET_STEP_UUID", "{s-1}"}};
const Vars kGithub = {{"GITHUB_RUN_ID", "5550"}, {"GITHUB_REPOSITORY", "team/app"}, {"GITHUB_RUN_ATTEMPT", "2"},
                      {"GITHUB_JOB", "unit tests"}};
const Vars kCircle = {{"CIRCLE_PIPELINE_ID", "pipe-9"}, {"CIRCLE_PROJECT_USERNAME", "team"},
                      {"CIRCLE_PROJECT_REPONAME", "app"}, {"CIRCLE_WORKFLOW_ID", "wf-1"},
                      {"CIRCLE_WORKFLOW_JOB_ID", "job-3"}, {"CIRCLE_BUILD_URL", "https://ci.example/b/3"},
                      {"CIRCLE_JOB", "unit tests"}};

Vars with(Vars base, const Vars& extra) {
  for (const auto& e : extra) {
    std::erase_if(base, [&](const auto& b) { return std::string_view(b.first) == e.first; });
    base.push_back(e);
  }
  return base;
}
Vars without(Vars base, std::string_view name) {
  std::erase_if(base, [&](const auto& b) { return b.first == name; });
  return base;
}

TEST(CiMeta, SystemsFillTheirIdentities) {
  struct Case {
    const char* label;
    Vars vars;
    CiMeta want;
  };
  auto meta = [](auto fill) {
    CiMeta m;
    fill(m);
    return m;
  };
  const Case cases[] = {
      {"no CI", {{"GIT_BRANCH", "refs/heads/main"}, {"GITHUB_REPOSITORY", "o/r"}, {"GIT_COMMIT_HASH", "abc"}},
       meta([](CiMeta& m) {
         m.branch = "main";
         m.repository = "github.com/o/r";
         m.commit = "abc";
       })},
      {"gitlab", with(kGitlab, {{"CI_REPOSITORY_URL", "https://gitlab-ci-token:secret@forge.example/team/app.git"},
                                {"CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "feature/x"}, {"CI_COMMIT_BRANCH", "main"},
                                {"CI_MERGE_REQUEST_TARGET_BRANCH_NAME", "refs/heads/main"},
                                {"CI_DEFAULT_BRANCH", "main"}, {"CI_MERGE_REQUEST_SOURCE_BRANCH_SHA", ""},
                                {"CI_COMMIT_SHA", "c0ffee"}, {"CI_MERGE_REQUEST_DIFF_BASE_SHA", "ba5e"},
                                {"GITLAB_USER_ID", "7"}, {"GITLAB_USER_LOGIN", "ann"},
                                {"GITLAB_USER_EMAIL", "ann@example.com"}, {"CI_NODE_TOTAL", "+4"},
                                {"CI_NODE_INDEX", "3"}}),
       meta([](CiMeta& m) {
         m.pipeline_id = "77";
         m.job_id = "901";
         m.profile = "pytest";
         m.default_branch = "main";
         m.base_branch = "main";
         m.branch = "feature/x";
         m.base_commit = "ba5e";
         m.commit = "c0ffee";  // the empty merge-request SHA falls back
         m.repository = "forge.example/team/app";
         m.user_id = "7";
         m.user_login = "ann";
         m.user_email = "ann@example.com";
         m.job_uri = "gitlab-pipe-job:team/app:77:901";
         m.profile_uri = "gitlab:pipe:profile:77:pytest";
         m.ci_system = "gitlab";
         m.source = "ci-gitlab";
         m.node_count = 4;
         m.node_index = 2;
       })},
      {"gitlab wins over github, empty VORN_PROFILE kept", with(with(kGitlab, kGithub), {{"VORN_PROFILE", ""},
                                                                                           {"VORN_USER_EMAIL", "v@e"}}),
       meta([](CiMeta& m) {
         m.pipeline_id = "77";
         m.job_id = "901";
         m.user_email = "v@e";
         m.job_uri = "gitlab-pipe-job:team/app:77:901";
         m.profile_uri = "gitlab:pipe:profile:77:";
         m.ci_system = "gitlab";
         m.source = "ci-gitlab";
         m.node_count = 1;
       })},
      {"bitbucket", with(kBitbucket, {{"BITBUCKET_PARALLEL_STEP_COUNT", "3"}, {"BITBUCKET_PARALLEL_STEP", "2"},
                                      {"BITBUCKET_BRANCH", "origin/dev"}, {"BITBUCKET_PR_DESTINATION_BRANCH", "main"},
                                      {"BITBUCKET_COMMIT", "f00d"},
                                      {"BITBUCKET_GIT_HTTP_ORIGIN", "http://bitbucket.org/team/app"},
                                      {"BITBUCKET_STEP_TRIGGERER_UUID", "{u}"}}),
       meta([](CiMeta& m) {
         m.pipeline_id = "{p-1}";
         m.job_id = "{s-1}";
         m.base_branch = "main";
         m.branch = "dev";
         m.commit = "f00d";
         m.repository = "bitbucket.org/team/app";
         m.user_id = "{u}";
         m.job_uri = "bitbucket-pipe-step:team/app:12:{s-1}";
         m.profile_uri = "bitbucket:pipe:profile:{p-1}:";
         m.ci_system = "bitbucket";
         m.source = "ci-bitbucket";
         m.node_count = 3;
         m.node_index = 2;  // already 0-based
       })},
      {"github", with(kGithub, {{"GITHUB_HEAD_REF", ""}, {"GITHUB_REF_NAME", "refs/heads/topic"},
                                {"GITHUB_BASE_REF", "main"}, {"GITHUB_SHA", "beef"}, {"GITHUB_ACTOR", "bob"},
                                {"GITHUB_ACTOR_ID", "42"}, {"CI_NODE_TOTAL", "2"}, {"CI_NODE_INDEX", "2"}}),
       meta([](CiMeta& m) {
         m.pipeline_id = "5550";
         m.job_id = "unit tests";
         m.profile = "unit";
         m.base_branch = "main";
         m.branch = "topic";
         m.commit = "beef";
         m.repository = "github.com/team/app";
         m.user_id = "42";
         m.user_login = "bob";
         m.job_uri = "github-run-job:team/app:5550:2:unit tests";
         m.profile_uri = "github:run:profile:team/app:5550:unit";
         m.ci_system = "github";
         m.source = "ci-github";
         m.node_count = 2;
         m.node_index = 1;
       })},
      {"circleci", with(kCircle, {{"CIRCLE_BRANCH", "main"}, {"CIRCLE_SHA1", "d00d"},
                                  {"CIRCLE_REPOSITORY_URL", "git@github.com:team/app.git"},
                                  {"CIRCLE_USERNAME", "cat"}, {"CIRCLE_NODE_TOTAL", "4"}, {"CIRCLE_NODE_INDEX", "3"}}),
       meta([](CiMeta& m) {
         m.pipeline_id = "pipe-9";
         m.job_id = "job-3";
         m.profile = "unit tests";  // not cut at the space
         m.branch = "main";
         m.commit = "d00d";
         m.repository = "github.com/team/app";
         m.user_login = "cat";
         m.job_uri = "circleci-workflow-job:team/app:pipe-9:wf-1:https://ci.example/b/3";
         m.profile_uri = "circleci:workflow:profile:job-3:unit tests";
         m.ci_system = "circleci";
         m.source = "ci-circleci";
         m.node_count = 4;
         m.node_index = 3;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CleanEnv env(c.vars);
    EXPECT_EQ(CiMeta::detect(), c.want);
  }
}

TEST(CiMeta, FailuresAreLoggedThenReturned) {
  struct Case {
    const char* label;
    Vars vars;
    std::string error;
    std::string logged;
  };
  const Case cases[] = {
      {"gitlab without profile", without(kGitlab, "CI_JOB_NAME"), "CI_JOB_NAME is not set",
       "Neither VORN_PROFILE nor CI_JOB_NAME is set"},
      {"gitlab required", without(kGitlab, "CI_JOB_ID"), "CI_JOB_ID env var is not set",
       "Expected CI env var CI_JOB_ID is not set"},
      {"index zero", with(kGitlab, {{"CI_NODE_INDEX", "0"}}), "CI_NODE_INDEX is 0",
       "CI_NODE_INDEX must be a 1-based index, got 0"},
      {"index letter", with(kGitlab, {{"CI_NODE_INDEX", "x"}}), "CI_NODE_INDEX is not a number",
       "CI env var CI_NODE_INDEX is set but not a number: \"x\""},
      {"total leading space", with(kGithub, {{"CI_NODE_TOTAL", " 4"}}), "CI_NODE_TOTAL is not a number",
       "CI env var CI_NODE_TOTAL is set but not a number: \" 4\""},
      {"total minus", with(kGithub, {{"CI_NODE_TOTAL", "-4"}}), "CI_NODE_TOTAL is not a number",
       "CI env var CI_NODE_TOTAL is set but not a number: \"-4\""},
      {"total empty", with(kGithub, {{"CI_NODE_TOTAL", ""}}), "CI_NODE_TOTAL is not a number",
       "CI env var CI_NODE_TOTAL is set but not a number: \"\""},
      {"total beyond 64 bits", with(kGithub, {{"CI_NODE_TOTAL", "18446744073709551616"}}),
       "CI_NODE_TOTAL is not a number", "CI env var CI_NODE_TOTAL is set but not a number: \"18446744073709551616\""},
      {"bitbucket required", without(kBitbucket, "BITBUCKET_STEP_UUID"), "BITBUCKET_STEP_UUID env var is not set",
       "Expected CI env var BITBUCKET_STEP_UUID is not set"},
      {"circleci build url", without(kCircle, "CIRCLE_BUILD_URL"), "CIRCLE_BUILD_URL env var is not set",
       "Expected CI env var CIRCLE_BUILD_URL is not set"},
      {"circleci without profile", without(kCircle, "CIRCLE_JOB"), "CIRCLE_JOB is not set",
       "Neither VORN_PROFILE nor CIRCLE_JOB is set"},
      // The scheduler needs node_index < node_count.
      {"zero nodes", with(kGitlab, {{"CI_NODE_TOTAL", "0"}}), "CI_NODE_TOTAL is out of range",
       "CI env var CI_NODE_TOTAL is out of range: node 0 of 0"},
      {"index past total", with(kGitlab, {{"CI_NODE_TOTAL", "2"}, {"CI_NODE_INDEX", "3"}}),
       "CI_NODE_INDEX is out of range", "CI env var CI_NODE_INDEX is out of range: node 2 of 2"},
      {"bitbucket step past count", with(kBitbucket, {{"BITBUCKET_PARALLEL_STEP", "1"}}),
       "BITBUCKET_PARALLEL_STEP is out of range", "CI env var BITBUCKET_PARALLEL_STEP is out of range: node 1 of 1"},
      {"circleci zero total", with(kCircle, {{"CIRCLE_NODE_TOTAL", "0"}}), "CIRCLE_NODE_TOTAL is out of range",
       "CI env var CIRCLE_NODE_TOTAL is out of range: node 0 of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CleanEnv env(c.vars);
    log::CaptureSink logs;
    try {
      CiMeta::detect();
      ADD_FAILURE() << "detected";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{c.logged});
  }
}

TEST(CiMeta, InvalidUtf8CountsAsUnset) {
  CleanEnv env(with(kGitlab, {{"VORN_PROFILE", "\xff"}, {"CI_NODE_INDEX", "\xfe"}, {"CI_COMMIT_SHA", "\xfd"}}));
  CiMeta m = CiMeta::detect();
  EXPECT_EQ(m.profile, "pytest");
  EXPECT_EQ(m.node_index, 0u);
  EXPECT_EQ(m.commit, "");
}

TEST(BranchHelpers, StripPrefixes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"refs/remotes/origin/main", "main"}, {"origin/heads/x", "x"},      {"refs/heads/release/1.2", "release/1.2"},
      {"upstream/origin/x", "x"},           {"refs/", ""},                {"main", "main"},
      {"Refs/heads/x", "Refs/heads/x"},     {"heads/refs/x", "x"},        {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_branch_prefixes(in), want) << in;
}

TEST(BranchHelpers, ReadBranchEnvTakesFirstNonEmpty) {
  ScopedEnv env;
  env.set("VORN_T_A", "");
  env.set("VORN_T_B", "refs/heads/dev");
  EXPECT_EQ(read_branch_env({"VORN_T_A", "VORN_T_B"}), "dev");
  env.set("VORN_T_A", "refs/");
  EXPECT_EQ(read_branch_env({"VORN_T_A", "VORN_T_B"}), "");  // stripped to nothing; B is not consulted
  env.unset("VORN_T_A");
  env.unset("VORN_T_B");
  EXPECT_EQ(read_branch_env({"VORN_T_A", "VORN_T_B"}), "");
}

}  // namespace
}  // namespace vorn::env
