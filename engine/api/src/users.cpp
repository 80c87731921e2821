/*
 * Reads users' notification settings from the database and picks who is told of an event. A stored
 * row carries the settings as JSON text; read_notify() turns it into a NotifyConfig,
 * select_recipients() filters pairs of user and config by event, and NotifyRequest writes its
 * recipients into a JSON body. Absent or unreadable settings yield no config instead of an error,
 * while a failed query is thrown as Error.
 */
#include "api/users.h"

#include <fmt/format.h>

#include <chrono>

#include "api/json_read.h"
#include "api/notify_request.h"
#include "base/log.h"
#include "db/select_cols.h"

namespace vorn::db {

void ChType<api::Role>::read(RowReader& r, api::Role& v) {
  uint8_t b = r.get_le<uint8_t>();
  // The cast below checks nothing, so a byte outside the enum must stop here. The bounds must
  // follow Role when it gains a value.
  if (b < 1 || b > 6) {
    throw ChError(ChErrorKind::Decode, fmt::format("No discriminant in enum `Role` matches the value `{}`", b));
  }
  v = static_cast<api::Role>(b);
}

}  // namespace vorn::db

namespace vorn::api {

NotifyConfig NotifyConfig::from_json(std::string_view text) {
  json::Value doc = json::parse(text);
  NotifyConfig c;
  // Each reader writes straight into a switch of c, so an absent key keeps its default: "{}"
  // leaves only notify_job_finished on. A null is rejected by read_bool.
  auto flag = [](bool& out) { return [&out](const json::Value& x) { out = json::read_bool(x); }; };
  const json::Field fields[] = {
      {"notify_job_started", "", false, flag(c.notify_job_started)},
      {"notify_job_finished", "", false, flag(c.notify_job_finished)},
      {"notify_tests_failing", "", false, flag(c.notify_tests_failing)},
  };
  json::read_fields(doc, "struct NotifyConfig", fields);
  return c;
}

UserConfig UserConfig::create(std::string authority, std::string id) {
  // The values are positional: the two empty ones are slack and notify.
  return UserConfig{std::move(authority), std::move(id), {}, {}, UtcTime(std::chrono::system_clock::now())};
}

std::optional<NotifyConfig> UserConfig::read_notify() const {
  if (notify.empty()) return std::nullopt;
  try {
    return NotifyConfig::from_json(notify);
  } catch (const json::JsonError& e) {
    // Logged and treated as no settings, so one unreadable text does not fail the caller.
    log::error("api", "Undecodable {} user_config for {}:{}: {}", "notify", authority, id, e.message());
    return std::nullopt;
  }
}

UserConfig get_effective_user_config(const ChClient& client, std::string_view authority, std::string_view id) {
  std::string sql = fmt::format("SELECT {} FROM user_configs FINAL WHERE authority = ? AND id = ?",
                                db::build_select_cols<UserConfig>());
  try {
    return client.query(std::move(sql)).bind(authority).bind(id).fetch_one<UserConfig>();
  } catch (const db::ChError& e) {
    // The fresh config has an empty notify, so read_notify() on it returns none.
    if (e.code() == db::ChErrorKind::RowNotFound) return UserConfig::create(std::string(authority), std::string(id));
    throw Error::db(e);
  }
}

std::string to_string(const NotifyUser& u) {
  if (const auto* user = std::get_if<NotifyUserUser>(&u)) return fmt::format("{}:{}", user->authority, user->id);
  return fmt::format("email:{}", std::get<NotifyUserEmailOnly>(u).email);
}

std::string to_string(const NotifyConfig& c) {
  std::string out;
  auto add = [&](bool on, std::string_view word) {
    if (!on) return;
    if (!out.empty()) out += '+';
    out += word;
  };
  add(c.notify_job_started, "started");
  add(c.notify_tests_failing, "failing");
  add(c.notify_job_finished, "finished");
  return out.empty() ? "none" : out;
}

nlohmann::ordered_json to_json_value(const NotifyUser& u) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  if (const auto* user = std::get_if<NotifyUserUser>(&u)) {
    inner["authority"] = user->authority;
    inner["id"] = user->id;
    // The double braces matter: single ones would build the array ["User", {…}] instead of an
    // object.
    return nlohmann::ordered_json{{"User", std::move(inner)}};
  }
  inner["email"] = std::get<NotifyUserEmailOnly>(u).email;
  return nlohmann::ordered_json{{"EmailOnly", std::move(inner)}};
}

std::string NotifyRequest::to_json() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // ordered_json keeps its members in a vector, so adding job_id may move them and leave this
  // reference dangling; the list must be filled before that.
  nlohmann::ordered_json& list = doc["recipients"] = nlohmann::ordered_json::array();
  for (const NotifyUser& u : recipients) list.push_back(to_json_value(u));
  doc["job_id"] = job_id;
  doc["event"] = event;
  doc["message"] = message;
  try {
    return doc.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    throw vorn::Error(fmt::format("notification request cannot be written: {}", e.what()));
  }
}

std::vector<NotifyUser> select_recipients(std::span<const std::pair<NotifyUser, NotifyConfig>> candidates,
                                          NotifyEvent event) {
  std::vector<NotifyUser> out;
  for (const auto& [user, config] : candidates) {
    // The last branch takes whatever is neither Started nor Finished, so a new NotifyEvent needs
    // its own case here.
    bool on = event == NotifyEvent::Started    ? config.notify_job_started
              : event == NotifyEvent::Finished ? config.notify_job_finished
                                               : config.notify_tests_failing;
    if (on) out.push_back(user);
  }
  return out;
}

}  // namespace vorn::api
