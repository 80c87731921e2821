// The project file `.vorn/config.yaml`: a project's URI and feature switches, read through
// the typed YAML reader and written with a fixed comment above every key.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "yaml/record.h"

namespace vorn::env {

using namespace std::chrono_literals;

struct WorkerConfig {
  std::chrono::nanoseconds min_uptime_for_voluntary_restart = 60s;
  bool operator==(const WorkerConfig&) const = default;
};

struct ProjectConfig {
  std::optional<std::string> uri;  // absent for path-identified projects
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
  std::optional<std::chrono::nanoseconds> default_test_timeout = 10min;  // absent: no time-out
  WorkerConfig worker;
  bool mirror_pytest_prepend_mode = false;

  // Every default, with `uri` set to `uri` (absent when it is empty).
  static ProjectConfig create(std::string uri);

  bool operator==(const ProjectConfig&) const = default;
};

struct VornConfig {
  ProjectConfig project;

  // Writes the file at `path` atomically with the fixed comments; comments of an existing
  // file are not kept. The project must have a `uri` (fatal otherwise). Throws vorn::Error
  // "Writing config to {}" around a writer error, "Writing config file at {}" around an
  // IoError.
  void save(const std::filesystem::path& path) const;

  bool operator==(const VornConfig&) const = default;
};

}  // namespace vorn::env

namespace vorn::yaml {

template <>
struct Record<env::WorkerConfig> {
  static constexpr std::string_view name = "WorkerConfig";
  static constexpr auto fields = std::make_tuple(
      field("min_uptime_for_voluntary_restart", &env::WorkerConfig::min_uptime_for_voluntary_restart));
};

template <>
struct Record<env::ProjectConfig> {
  using P = env::ProjectConfig;
  static constexpr std::string_view name = "ProjectConfig";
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
struct Record<env::VornConfig> {
  static constexpr std::string_view name = "VornConfig";
  static constexpr auto fields = std::make_tuple(field("project", &env::VornConfig::project).required());
};

}  // namespace vorn::yaml
