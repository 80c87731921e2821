/*
 * Turns the administrator JSON document into typed switches and fetches the newest configuration
 * row of a type. Parsing runs top down: from_json handles the root, read_selector a section, and
 * read_admin_config the switches for one kind of run. Each level pairs key names with callbacks
 * that fill a local result, returned only once json::read_fields is done, so an exception discards
 * it. get_config does not parse; it hands back the row as stored.
 */
#include "api/admin_config.h"

#include "api/json_read.h"

namespace vorn::api {

namespace {

AdminConfig read_admin_config(const json::Value& v) {
  AdminConfig c;
  // The returned callback keeps a reference to a member of c, so it may only run while c is alive;
  // read_fields below uses it before c is returned.
  auto opt_bool = [](std::optional<bool>& out) { return [&out](const json::Value& x) { out = json::read_opt_bool(x); }; };
  const json::Field fields[] = {
      {"test_selection", "exclude_redundant", false, opt_bool(c.test_selection)},
      {"optimize_registries", "", false, opt_bool(c.optimize_registries)},
      {"adaptive_parallelization", "", false, opt_bool(c.adaptive_parallelization)},
      {"work_stealing", "", false, opt_bool(c.work_stealing)},
      {"processes_per_node", "", false, [&](const json::Value& x) { c.processes_per_node = json::read_opt_usize(x); }},
      {"track_caches", "", false, opt_bool(c.track_caches)},
      {"track_mutable_globals", "", false, opt_bool(c.track_mutable_globals)},
      {"incremental_line_coverage", "", false, opt_bool(c.incremental_line_coverage)},
  };
  json::read_fields(v, "struct AdminConfig", fields);
  return c;
}

ConfigSelector read_selector(const json::Value& v) {
  ConfigSelector s;
  const json::Field fields[] = {
      {"pre_merge", "", true, [&](const json::Value& x) { s.pre_merge = read_admin_config(x); }},
      {"post_merge", "", true, [&](const json::Value& x) { s.post_merge = read_admin_config(x); }},
      {"canary", "", true, [&](const json::Value& x) { s.canary = read_admin_config(x); }},
  };
  json::read_fields(v, "struct ConfigSelector", fields);
  return s;
}

}  // namespace

AdminConfigMap AdminConfigMap::from_json(std::string_view text) {
  json::Value doc = json::parse(text);
  AdminConfigMap m;
  const json::Field fields[] = {
      {"global", "", true, [&](const json::Value& x) { m.global = read_selector(x); }},
      {"post_merge_branches", "", false,
       [&](const json::Value& x) { m.post_merge_branches = json::read_string_list(x); }},
  };
  json::read_fields(doc, "struct AdminConfigMap", fields);
  return m;
}

Config get_config(const ChClient& client, std::string_view type) {
  try {
    return client.query("SELECT * FROM configs WHERE type = ? ORDER BY time DESC LIMIT 1").bind(type).fetch_one<Config>();
  } catch (const db::ChError& e) {
    // Kept apart from other failures so that callers can tell a missing configuration from a
    // database that failed.
    if (e.code() == db::ChErrorKind::RowNotFound) throw Error::not_found();
    throw Error::db(e);
  }
}

}  // namespace vorn::api
