/*
 * Writes a project's configuration as YAML in which fields carry explanatory comments. Two
 * constant tables pair field names with comment text, one for the top level and one for the fields
 * below "project". Saving registers both with the serializer's metadata, renders the whole
 * document into a string and only then hands it to the atomic file write. A failure in either step
 * is rethrown with the path added.
 */
#include "env/project_config.h"

#include "base/error.h"
#include "base/utf8.h"
#include "env/atomic_write.h"
#include "yaml/metadata.h"
#include "yaml/serializer.h"

namespace vorn::env {

namespace {

constexpr yaml::FieldComment kVornConfigComments[] = {{"project", "Project identity"}};

// The keys are relative to the "project" mapping and are matched by name, so renaming a field in
// the config means renaming it here as well. A "\n" in a text splits the comment over two lines.
constexpr yaml::FieldComment kProjectConfigComments[] = {
    {"uri",
     "Project URI: the repository and the project's directory in it,\n"
     "e.g. git@forge.example.com:team/app.git/libs/core (null for path-identified projects)"},
    {"timezone", "Timezone for scheduling and display (e.g. Europe/London)"},
    {"detect_new_overrides", "Detect new overridden methods. Instruments class creation if needed."},
    {"hires_registry_tracking", "High-resolution registry tracking. Tracks individual keys in dictionary-based registries."},
    {"collect_caches", "Instrument lru_cache/alru_cache for cache-aware tracking."},
    {"capture_terminal", "Capture stdout/stderr via PTY."},
    {"distributed_coverage", "Collect coverage across child processes for integration/e2e tests."},
    {"collect_dynamic_imports", "Proxy-wrap dynamically imported modules for dependency tracking."},
    {"incremental_line_coverage", "Enable incremental line coverage, supporting precise line coverage with test selection"},
    {"flaky_tail_run", "Retry failed tests at the end of the job. Override with pytest.marker.vorn_flaky"},
    {"fs_trace",
     "Log every file-system access (path and access type) made through libc, except Python sources and shared objects."},
    {"public_url", "URL of the remote team server (e.g. https://vorn.example.com)"},
    {"default_test_timeout", "Optional default timeout for all tests."},
    {"worker", "Worker execution configuration"},
    {"mirror_pytest_prepend_mode",
     "Mirror pytest's prepend-mode sys.path insertions into the import environment,\n"
     "so bare sibling imports in test dirs without __init__.py bind for selection."},
};

}  // namespace

// An empty string leaves the uri unset instead of storing "", and a config without a uri does not
// pass the check in save.
ProjectConfig ProjectConfig::create(std::string uri) {
  ProjectConfig c;
  if (!uri.empty()) c.uri = std::move(uri);
  return c;
}

void VornConfig::save(const std::filesystem::path& path) const {
  check(project.uri.has_value(), "saving a project config without a uri");
  // A path need not be valid UTF-8, so this lossy copy serves the error messages only; the write
  // below uses the original path.
  const std::string shown = utf8_lossy(path.native());
  yaml::Metadata metadata;
  metadata.add_field_comments(kVornConfigComments);
  // The prefix places the second table one level down: its "timezone" entry applies to
  // project.timezone, not to a top-level key of that name.
  const yaml::path::Path prefix{yaml::path::Segment::key("project")};
  metadata.add_field_comments_at(prefix, kProjectConfigComments);
  // Rendering into memory first means that a serialization error leaves an existing config file
  // untouched.
  std::string text;
  try {
    // The metadata must be complete by now, since the serializer takes the comments from it while
    // writing.
    yaml::Serializer(text, metadata).serialize_value(*this);
  } catch (const yaml::Error&) {
    throw Error::wrap(fmt::format("Writing config to {}", shown));
  }
  try {
    atomic_write(path, text);
  } catch (const IoError&) {
    throw Error::wrap(fmt::format("Writing config file at {}", shown));
  }
}

}  // namespace vorn::env
