// Branch globs, the administrator section for a run, command-line overrides, the baseline
// rule and the project-file switches.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "run/master_config.h"

namespace vorn::run {
namespace {

using testing::LogCapture;

// Checks branch glob matching and how settle_master_config turns an administrator document,
// command-line values and branch names into run switches. The settling cases fill a
// MasterConfigInput, whose read_admin_row callback takes the place of the database read, then
// compare the chosen section, the switches or the stored patterns. Several cases compare the
// captured log whole, so the wording and order of messages are part of what they pin down. Those
// cases create their LogCapture before the call whose lines they expect.
TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"release/*", "release/1.2", true},     {"release/*", "release/1/2", true},
      {"release/*", "releases/1", false},     {"*", "", true},
      {"*", "a/b/c", true},                   {"main", "main", true},
      {"main", "main2", false},               {"ma?n", "main", true},
      {"ma?n", "man", false},                 {"v[0-9].*", "v1.x", true},
      {"v[0-9].*", "va.x", false},            {"v[!0-9]", "va", true},
      {"v[!0-9]", "v1", false},               {"v[^0-9]", "va", true},
      {"[]]", "]", true},                     {"[!]]", "a", true},
      {"a\\*", "a*", true},                   {"a\\*", "ab", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"feature/*/x", "feature/a/b/x", true}, {"[a-c-]", "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto g = Glob::compile(c.pattern);
    // Compilation yields an empty result for a malformed pattern, so this must stop the test
    // before g is dereferenced.
    ASSERT_TRUE(g);
    EXPECT_EQ(g->matches(c.text), c.match);
  }
  // Each of these ends too early: a set that is never closed, or a backslash with no character
  // left to escape.
  for (const char* bad : {"release/[", "[abc", "[!", "a\\", "[a\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Glob::compile(bad));
  }
}

TEST(MasterConfig, Patterns) {
  MasterConfig c;
  EXPECT_FALSE(c.is_postmerge_branch("main"));
  c.add_postmerge_branch("");
  c.add_postmerge_branch("release/[");  // never matches, hides nothing
  c.add_postmerge_branch("release/*");
  c.add_postmerge_branch("release/*");
  // Four additions leave two entries: the empty pattern is dropped and the repeated one is stored
  // once, but the malformed one stays listed.
  EXPECT_EQ(c.postmerge_branches(), (std::vector<std::string>{"release/[", "release/*"}));
  EXPECT_TRUE(c.is_postmerge_branch("release/1.2"));
  EXPECT_FALSE(c.is_postmerge_branch("main"));
  // With the malformed pattern in front, the search has to go on past it to reach "main".
  MasterConfig malformed_first;
  malformed_first.add_postmerge_branch("[");
  malformed_first.add_postmerge_branch("main");
  EXPECT_FALSE(malformed_first.is_postmerge_branch("["));  // fnmatch would take it literally
  EXPECT_TRUE(malformed_first.is_postmerge_branch("main"));
}

api::Config admin_row(std::string value) { return api::Config{"admin_config", "a", {{"value", std::move(value)}}, "", {}}; }

// The document's key exclude_redundant reaches the switches, and the log, under the name
// skip_redundant. The post-merge values here are the ones the override case below expects to see
// logged.
const char* kAdmin = R"({"global": {
  "pre_merge": {"test_selection": false, "work_stealing": true},
  "post_merge": {"exclude_redundant": true, "track_caches": false},
  "canary": {"adaptive_parallelization": true, "incremental_line_coverage": true}},
  "post_merge_branches": ["main", "release/*"]})";

TEST(MasterConfig, SectionByVersionAndBranch) {
  struct Case {
    const char* version;
    const char* branch;
    bool canary_setting;
    AdminSection want;
  };
  const Case cases[] = {
      {"1.4.2", "main", false, AdminSection::PostMerge},    {"1.4.2", "release/1.2", false, AdminSection::PostMerge},
      {"1.4.2-rc1", "main", false, AdminSection::Canary},   {"1.4.2+local", "feature", false, AdminSection::Canary},
      {"1.4.2.1", "main", false, AdminSection::Canary},     {"1.4.2", "feature", false, AdminSection::PreMerge},
      {"1.4.2", "feature", true, AdminSection::Canary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " on " + c.branch);
    MasterConfigInput in;
    in.read_admin_row = [] { return admin_row(kAdmin); };
    in.product_version = c.version;
    in.job_branch = c.branch;
    in.canary = c.canary_setting;
    RunSwitches s;
    auto out = settle_master_config(in, s);
    EXPECT_EQ(out.section, c.want);
  }
}

TEST(MasterConfig, SourcesInOrder) {
  {
    SCOPED_TRACE("no admin row: only the command line");
    LogCapture logs;
    MasterConfigInput in;
    // A failed read must not escape settle_master_config: it becomes an INFO line with the error's
    // text, and the command-line values still apply.
    in.read_admin_row = []() -> api::Config { throw Error("NotFound"); };
    in.cli.work_stealing = true;
    RunSwitches s;
    auto out = settle_master_config(in, s);
    EXPECT_FALSE(out.admin);
    EXPECT_TRUE(s.work_stealing);
    EXPECT_EQ(logs.take(), (std::vector<std::string>{"INFO No admin config found in DB: NotFound",
                                                     "INFO Overriding config value work_stealing=true from cli cli "
                                                     "config source"}));
  }
  {
    SCOPED_TRACE("unparsable document");
    LogCapture logs;
    MasterConfigInput in;
    // Valid JSON of the wrong shape: "global" is a number where an object is needed, so the whole
    // document is rejected.
    in.read_admin_row = [] { return admin_row("{\"global\": 1}"); };
    RunSwitches s;
    EXPECT_FALSE(settle_master_config(in, s).admin);
    auto lines = logs.take();
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("INFO Failed to parse admin config from DB: invalid type")) << lines[0];
  }
  {
    SCOPED_TRACE("offline: no database");
    MasterConfigInput in;
    in.offline = true;
    // Being called at all fails the test; the empty return only satisfies the callback's type.
    in.read_admin_row = []() -> api::Config { ADD_FAILURE() << "read offline"; return {}; };
    RunSwitches s;
    EXPECT_FALSE(settle_master_config(in, s).admin);
  }
  {
    SCOPED_TRACE("the command line wins; both lines logged; the baseline rule last");
    LogCapture logs;
    MasterConfigInput in;
    in.read_admin_row = [] { return admin_row(kAdmin); };
    in.product_version = "1.4.2";
    in.job_branch = "main";
    in.ignore_baseline = true;
    in.cli.skip_redundant = true;
    in.cli.track_caches = true;
    RunSwitches s;
    // Starts true so that both later sources act on it: the document sets it to false, then the
    // command line sets it back to true.
    s.track_caches = true;
    settle_master_config(in, s);
    // Both the document and the command line ask for true, but the baseline rule runs after them
    // and clears it. Applied earlier, it would be undone by the command line.
    EXPECT_FALSE(s.skip_redundant);
    EXPECT_TRUE(s.track_caches);
    // The second skip_redundant line appears although the value was already true, so an override
    // is logged per source and not per change.
    EXPECT_EQ(logs.take(),
              (std::vector<std::string>{
                  "INFO Overriding config value skip_redundant=true from post-merge global config source",
                  "INFO Overriding config value track_caches=false from post-merge global config source",
                  "INFO Overriding config value skip_redundant=true from cli cli config source",
                  "INFO Overriding config value track_caches=true from cli cli config source",
                  "WARNING ignore_baseline and skip_redundant cannot be used together; ignoring skip_redundant"}));
  }
  {
    SCOPED_TRACE("post-merge patterns: CI target, CI default, Git default, then the document's");
    MasterConfigInput in;
    in.read_admin_row = [] { return admin_row(kAdmin); };
    in.ci_merge_target = "develop";
    in.ci_default_branch = "main";
    in.git_default_branch = "trunk";
    RunSwitches s;
    auto out = settle_master_config(in, s);
    EXPECT_EQ(out.config.postmerge_branches(),
              (std::vector<std::string>{"develop", "main", "trunk", "release/*"}));
  }
}

TEST(MasterConfig, ProjectSwitches) {
  LogCapture logs;
  // A default project config produces one line, for override detection, which is off by default
  // and reported at INFO rather than WARNING.
  report_project_switches(env::ProjectConfig{});
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"INFO Methods override detection is disabled by project config"}));
  env::ProjectConfig off;
  // Turning detection on removes its line, so the second report holds just the five switches
  // turned off below.
  off.detect_new_overrides = true;
  off.hires_registry_tracking = off.collect_caches = off.capture_terminal = off.distributed_coverage =
      off.collect_dynamic_imports = false;
  report_project_switches(off);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             "WARNING High-resolution registry tracking is disabled by project config",
                             "WARNING Cache collection is disabled by project config",
                             "WARNING Terminal capture is disabled by project config",
                             "WARNING Distributed coverage is disabled by project config",
                             "WARNING Dynamic import collection is disabled by project config"}));
}

}  // namespace
}  // namespace vorn::run
