// Administrator switches: the newest row of type "admin_config" in `configs`, whose `data`
// entry "value" is a JSON document with one section per kind of run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/db/ch_client.h"
#include "db/rowbinary.h"

namespace vorn::api {

// One row of `configs`.
struct Config {
  std::string type;
  std::string name;
  db::StrMap data;
  std::string admin_id;
  UtcTime time{};

  static constexpr std::string_view kRowName = "Config";
  static constexpr std::array<std::string_view, 5> kColumns = {"type", "name", "data", "admin_id", "time"};
  static auto row_fields(auto& s) { return std::tie(s.type, s.name, s.data, s.admin_id, s.time); }
  bool operator==(const Config&) const = default;
};

// Every switch is optional: an absent key or null leaves the run's setting alone.
struct AdminConfig {
  std::optional<bool> test_selection;  // also read under "exclude_redundant"
  std::optional<bool> optimize_registries;
  std::optional<bool> adaptive_parallelization;
  std::optional<bool> work_stealing;
  std::optional<uint64_t> processes_per_node;
  std::optional<bool> track_caches;
  std::optional<bool> track_mutable_globals;
  std::optional<bool> incremental_line_coverage;
  bool operator==(const AdminConfig&) const = default;
};

struct ConfigSelector {
  AdminConfig pre_merge;
  AdminConfig post_merge;
  AdminConfig canary;
  bool operator==(const ConfigSelector&) const = default;
};

struct AdminConfigMap {
  ConfigSelector global;
  std::vector<std::string> post_merge_branches;
  bool operator==(const AdminConfigMap&) const = default;

  // The whole document or a json::JsonError naming the problem with its line and column;
  // nothing partial.
  static AdminConfigMap from_json(std::string_view text);
};

// The newest `Config` of `type` ("SELECT * … ORDER BY time DESC LIMIT 1", no FINAL: every
// stored version competes). Throws Error: NotFound without a row, Db.
Config get_config(const ChClient& client, std::string_view type);

}  // namespace vorn::api
