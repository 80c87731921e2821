// The project file: reading edge cases and the exact text a save writes.
#include "env/project_config.h"

#include <gtest/gtest.h>

#include "env/atomic_write.h"
#include "env_fixture.h"
#include "yaml/rich_yaml.h"

namespace vorn::env {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Each call overwrites the same config.yaml, so one TempDir serves many cases in a row. The value
// is returned on its own, without whatever else from_file hands back.
VornConfig read_text(const TempDir& tmp, const std::string& text) {
  const auto file = tmp.path() / "config.yaml";
  testing::write_file(file, text);
  return yaml::rich_yaml::from_file<VornConfig>(file).value;
}

// Gives the text of a parse failure, or the word "read" when the text parses, so an unexpected
// success shows up as a mismatch in the caller's comparison. Exceptions other than yaml::Error
// pass through and fail the test.
std::string read_error(const TempDir& tmp, const std::string& text) {
  try {
    read_text(tmp, text);
  } catch (const yaml::Error& e) {
    // When the error wraps another one, the inner detail is what the cases compare; otherwise the
    // error's own detail is used.
    return e.source() != nullptr ? e.source()->detail() : e.detail();
  }
  return "read";
}

TEST(ProjectConfig, ReadEdgeCases) {
  TempDir tmp;
  // An empty project mapping is every default.
  EXPECT_EQ(read_text(tmp, "project: {}\n").project, ProjectConfig{});
  // One key is enough to make the mapping non-empty; the fields checked below are not in the file
  // and so show their defaults.
  ProjectConfig defaults = read_text(tmp, "project:\n  timezone: UTC\n").project;
  // A missing key gives 10 minutes, while an explicit null further down gives no time-out at all.
  // The two must stay distinct.
  EXPECT_EQ(defaults.default_test_timeout, std::optional<std::chrono::nanoseconds>(10min));
  EXPECT_EQ(defaults.worker.min_uptime_for_voluntary_restart, 60s);
  EXPECT_TRUE(defaults.flaky_tail_run);
  EXPECT_FALSE(defaults.uri);

  // Unknown keys at every level are skipped whatever their value; null gives an absent value.
  VornConfig c = read_text(tmp,
                           "other: [1, {a: b}]\n"
                           "project:\n"
                           "  uri: null\n"
                           "  extra:\n    deep: 1\n"
                           "  default_test_timeout: null\n"
                           "  fs_trace: true\n"
                           "  worker:\n    min_uptime_for_voluntary_restart: 1m 30s\n    nope: x\n");
  EXPECT_FALSE(c.project.uri);
  EXPECT_FALSE(c.project.default_test_timeout);
  EXPECT_TRUE(c.project.fs_trace);
  // The parts of a duration are added: 1m 30s is 60 + 30 = 90 seconds. The unknown key beside it
  // does not disturb the reading.
  EXPECT_EQ(c.project.worker.min_uptime_for_voluntary_restart, 90s);

  // The colon inside the address has no space after it, so YAML keeps the whole line as one plain
  // string and needs no quotes.
  EXPECT_EQ(read_text(tmp, "project:\n  uri: git@forge.example:team/app.git\n").project.uri,
            std::optional<std::string>("git@forge.example:team/app.git"));  // taken as written

  // The unknown key is skipped first, so the complaint is about the absent project and not about
  // `other`.
  EXPECT_EQ(read_error(tmp, "other: 1\n"), "missing field `project`");
  EXPECT_EQ(read_error(tmp, "project:\n  timezone: UTC\n  timezone: CET\n"), "duplicate field `timezone`");
}

TEST(ProjectConfig, CreateSetsUriOnlyWhenGiven) {
  // An empty argument leaves uri unset instead of storing an empty string, which is why the result
  // equals a default config.
  EXPECT_EQ(ProjectConfig::create("forge.example/team/app").uri, std::optional<std::string>("forge.example/team/app"));
  EXPECT_EQ(ProjectConfig::create(""), ProjectConfig{});
}

// The whole file as a save writes it for a config with only the uri set, compared byte for byte by
// two tests. There is no newline at the end. Durations take their largest unit here (60 s becomes
// 1m), and fs_trace, disable_python and mirror_pytest_prepend_mode are left out while false. A new
// default field or a changed comment in the writer has to be repeated here.
constexpr std::string_view kDefaultsSaved =
    "# Project identity\n"
    "project:\n"
    "  # Project URI: the repository and the project's directory in it,\n"
    "  # e.g. git@forge.example.com:team/app.git/libs/core (null for path-identified projects)\n"
    "  uri: forge.example/team/app\n"
    "\n"
    "  # Timezone for scheduling and display (e.g. Europe/London)\n"
    "  timezone: UTC\n"
    "\n"
    "  # Detect new overridden methods. Instruments class creation if needed.\n"
    "  detect_new_overrides: false\n"
    "\n"
    "  # High-resolution registry tracking. Tracks individual keys in dictionary-based registries.\n"
    "  hires_registry_tracking: true\n"
    "\n"
    "  # Instrument lru_cache/alru_cache for cache-aware tracking.\n"
    "  collect_caches: true\n"
    "\n"
    "  # Capture stdout/stderr via PTY.\n"
    "  capture_terminal: true\n"
    "\n"
    "  # Collect coverage across child processes for integration/e2e tests.\n"
    "  distributed_coverage: true\n"
    "\n"
    "  # Proxy-wrap dynamically imported modules for dependency tracking.\n"
    "  collect_dynamic_imports: true\n"
    "\n"
    "  # Enable incremental line coverage, supporting precise line coverage with test selection\n"
    "  incremental_line_coverage: false\n"
    "\n"
    "  # Retry failed tests at the end of the job. Override with pytest.marker.vorn_flaky\n"
    "  flaky_tail_run: true\n"
    "\n"
    "  # URL of the remote team server (e.g. https://vorn.example.com)\n"
    "  public_url: \"\"\n"
    "\n"
    "  # Optional default timeout for all tests.\n"
    "  default_test_timeout: 10m\n"
    "\n"
    "  # Worker execution configuration\n"
    "  worker:\n"
    "    min_uptime_for_voluntary_restart: 1m";

TEST(ProjectConfig, SaveWritesTheFixedComments) {
  TempDir tmp;
  const auto file = tmp.path() / "config.yaml";
  VornConfig c{ProjectConfig::create("forge.example/team/app")};
  c.save(file);
  EXPECT_EQ(testing::read_file(file), kDefaultsSaved);
  // No temporary sibling may stay behind after a successful save.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "config.yaml.tmp"));
  EXPECT_EQ(yaml::rich_yaml::from_file<VornConfig>(file).value, c);

  // The switches written only when set, and an absent time-out as null.
  c.project.fs_trace = true;
  c.project.disable_python = true;
  // This switch goes last in the file, which the ends_with check below relies on.
  c.project.mirror_pytest_prepend_mode = true;
  // The absent time-out has to be written as null: if the key were dropped, reading the file again
  // would bring back the 10 minute default and the final comparison would fail.
  c.project.default_test_timeout.reset();
  c.save(file);
  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("  disable_python: true\n"), std::string::npos);
  EXPECT_NE(text.find("  # Log every file-system access (path and access type) made through libc, except Python "
                      "sources and shared objects.\n  fs_trace: true\n"),
            std::string::npos);
  EXPECT_NE(text.find("  default_test_timeout: null\n"), std::string::npos);
  // Matching the end of the text pins two things at once: this switch comes after the worker
  // block, and no newline follows it.
  EXPECT_TRUE(text.ends_with(
      "  # Mirror pytest's prepend-mode sys.path insertions into the import environment,\n"
      "  # so bare sibling imports in test dirs without __init__.py bind for selection.\n"
      "  mirror_pytest_prepend_mode: true"));
  EXPECT_EQ(yaml::rich_yaml::from_file<VornConfig>(file).value, c);
}

TEST(ProjectConfig, SaveDropsUserCommentsAndUnknownKeys) {
  TempDir tmp;
  const auto file = tmp.path() / "config.yaml";
  testing::write_file(file, "# mine\nproject:\n  # also mine\n  uri: forge.example/team/app\n  custom: 1\n");
  // Only what VornConfig holds survives the round trip. Both comments and `custom` are lost, and
  // fields the file never named are written out with their defaults, so the result is the same
  // text as for a fresh config.
  yaml::rich_yaml::from_file<VornConfig>(file).value.save(file);
  EXPECT_EQ(testing::read_file(file), kDefaultsSaved);
}

TEST(ProjectConfig, SaveErrorsCarryTheirContext) {
  TempDir tmp;
  // The parent directory does not exist and a save does not create it, so writing fails.
  const auto file = tmp.path() / "missing-dir/config.yaml";
  try {
    VornConfig{ProjectConfig::create("u/v/w")}.save(file);
    FAIL() << "saved";
  } catch (const Error& e) {
    // The outer message names the target file; the system's reason is found only in the chain.
    EXPECT_EQ(e.message(), fmt::format("Writing config file at {}", file.string()));
    EXPECT_TRUE(e.chain().find("No such file or directory") != std::string::npos) << e.chain();
  }
}

TEST(ProjectConfigDeathTest, SavingWithoutUriIsABrokenPrecondition) {
  TempDir tmp;
  // The missing uri ends the process instead of throwing, so the save runs in a child of the test
  // and its stderr is matched against the text.
  EXPECT_DEATH(VornConfig{}.save(tmp.path() / "config.yaml"), "saving a project config without a uri");
}

}  // namespace
}  // namespace vorn::env
