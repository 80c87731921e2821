// Record types shaped like the program's configuration files, described for the YAML reader
// and writer, for the tests of this library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yaml/record.h"

namespace vorn::yaml::testing {

using namespace std::chrono_literals;

// Defaulted equality lets ProjectConfig and VornConfig default theirs too, which the tests need to
// compare a record with its read-back copy. The 60 second default shows up in written text as
// `1m`.
struct WorkerConfig {
  std::chrono::nanoseconds min_uptime_for_voluntary_restart = 60s;
  bool operator==(const WorkerConfig&) const = default;
};

// The defaults are part of what the serializer tests expect: a record with just `uri` set is
// compared with literal text holding `timezone: UTC` and `default_test_timeout: 10m`, so changing
// a default here means changing that text.
struct ProjectConfig {
  std::optional<std::string> uri;
  std::string timezone = "UTC";
  bool disable_python = false;
  bool detect_new_overrides = false;
  bool hires_registry_tracking = true;
  bool collect_caches = true;
  bool capture_terminal = true;
  bool distributed_coverage = true;
  bool collect_dynamic_imports = true;
  bool incremental_line_coverage = false;
  bool flaky_tail_run = true;
  bool fs_trace = false;
  std::string public_url;
  // Empty is a different state from the 10 minute default. This field has no skip_if, so an empty
  // value is written as `null` and must come back empty, not as 10 minutes.
  std::optional<std::chrono::nanoseconds> default_test_timeout = 10min;
  WorkerConfig worker;
  bool mirror_pytest_prepend_mode = false;
  bool operator==(const ProjectConfig&) const = default;
};

struct VornConfig {
  ProjectConfig project;
  bool operator==(const VornConfig&) const = default;
};

// Has no equality operator, unlike the project records, so a test has to compare its members one
// by one.
struct ListenConfig {
  std::string docker_bridge_addr = "172.17.0.1";
  bool listen_on_docker_bridge = true;
  std::vector<std::string> extra_listen_addrs;
  uint16_t web_port = 29111;
  uint16_t kv_port = 29119;
};

struct DaemonConfig {
  ListenConfig listen;
};

}  // namespace vorn::yaml::testing

namespace vorn::yaml {

// The string is the key in the file and the member pointer is where its value lives, so renaming
// the C++ member alone leaves the file format as it is.
template <>
struct Record<testing::WorkerConfig> {
  static constexpr std::string_view name = "WorkerConfig";
  static constexpr auto fields = std::make_tuple(
      field("min_uptime_for_voluntary_restart", &testing::WorkerConfig::min_uptime_for_voluntary_restart));
};

template <>
struct Record<testing::ProjectConfig> {
  using P = testing::ProjectConfig;
  static constexpr std::string_view name = "ProjectConfig";
  // Without a recorded field order, keys are written in this tuple's order. A skipped state has to
  // equal the member's default, or the value is lost on reading: `fs_trace` false is left out and
  // comes back as false because that is its default.
  static constexpr auto fields = std::make_tuple(
      field("uri", &P::uri).skip_if(&is_none<std::string>),
      field("timezone", &P::timezone),
      field("disable_python", &P::disable_python).skip_if(&is_false),
      field("detect_new_overrides", &P::detect_new_overrides),
      field("hires_registry_tracking", &P::hires_registry_tracking),
      field("collect_caches", &P::collect_caches),
      field("capture_terminal", &P::capture_terminal),
      field("distributed_coverage", &P::distributed_coverage),
      field("collect_dynamic_imports", &P::collect_dynamic_imports),
      field("incremental_line_coverage", &P::incremental_line_coverage),
      field("flaky_tail_run", &P::flaky_tail_run),
      field("fs_trace", &P::fs_trace).skip_if(&is_false),
      field("public_url", &P::public_url),
      field("default_test_timeout", &P::default_test_timeout),
      field("worker", &P::worker),
      field("mirror_pytest_prepend_mode", &P::mirror_pytest_prepend_mode).skip_if(&is_false));
};

template <>
struct Record<testing::VornConfig> {
  static constexpr std::string_view name = "VornConfig";
  // `project` has no skip_if, so even a default VornConfig is written with a `project:` key.
  static constexpr auto fields = std::make_tuple(field("project", &testing::VornConfig::project).required());
};

template <>
struct Record<testing::ListenConfig> {
  using L = testing::ListenConfig;
  static constexpr std::string_view name = "ListenConfig";
  static constexpr auto fields = std::make_tuple(field("docker_bridge_addr", &L::docker_bridge_addr),
                                                 field("listen_on_docker_bridge", &L::listen_on_docker_bridge),
                                                 field("extra_listen_addrs", &L::extra_listen_addrs),
                                                 field("web_port", &L::web_port), field("kv_port", &L::kv_port));
};

template <>
struct Record<testing::DaemonConfig> {
  static constexpr std::string_view name = "DaemonConfig";
  static constexpr auto fields = std::make_tuple(field("listen", &testing::DaemonConfig::listen).required());
};

}  // namespace vorn::yaml
