// Users, their notification settings and the notification request sent to the web service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/db/ch_client.h"
#include "db/rowbinary.h"

namespace vorn::api {

// A user's role, stored as one byte 1 to 6; any other byte fails the row.
enum class Role : uint8_t { Viewer = 1, Member = 2, Maintainer = 3, Admin = 4, Owner = 5, Service = 6 };

// One row of `users`; the newest row (by `time`) of an (authority, id) pair counts.
struct User {
  std::string authority;
  std::string id;
  std::string email;
  UtcTime time{};
  Role role = Role::Viewer;
  db::StrMap attribs;  // ordered by key

  static constexpr std::string_view kRowName = "User";
  static constexpr std::array<std::string_view, 6> kColumns = {"authority", "id", "email", "time", "role", "attribs"};
  static auto row_fields(auto& s) { return std::tie(s.authority, s.id, s.email, s.time, s.role, s.attribs); }
  bool operator==(const User&) const = default;
};

// Three switches; the defaults notify only when a run finishes.
struct NotifyConfig {
  bool notify_job_started = false;
  bool notify_job_finished = true;
  bool notify_tests_failing = false;
  bool operator==(const NotifyConfig&) const = default;

  // Absent keys take the defaults. Throws json::JsonError.
  static NotifyConfig from_json(std::string_view text);
};

// One row of `user_configs`.
struct UserConfig {
  std::string authority;
  std::string id;
  std::string slack;
  std::string notify;  // a NotifyConfig as JSON; empty: no settings
  UtcTime time{};

  static constexpr std::string_view kRowName = "UserConfig";
  static constexpr std::array<std::string_view, 5> kColumns = {"authority", "id", "slack", "notify", "time"};
  static auto row_fields(auto& s) { return std::tie(s.authority, s.id, s.slack, s.notify, s.time); }
  bool operator==(const UserConfig&) const = default;

  // Empty settings stamped with the current time.
  static UserConfig create(std::string authority, std::string id);
  // The settings, or none when `notify` is empty or unreadable (logged: "Undecodable {}
  // user_config for {}:{}: {}").
  std::optional<NotifyConfig> read_notify() const;
};

// The user's stored settings, or fresh empty ones when there is no row (nothing is
// written). Throws Error (Db).
UserConfig get_effective_user_config(const ChClient& client, std::string_view authority, std::string_view id);

// A recipient: a registered user, or an address only.
struct NotifyUserUser {
  std::string authority;
  std::string id;
  bool operator==(const NotifyUserUser&) const = default;
};
struct NotifyUserEmailOnly {
  std::string email;
  bool operator==(const NotifyUserEmailOnly&) const = default;
};
using NotifyUser = std::variant<NotifyUserUser, NotifyUserEmailOnly>;

// "{authority}:{id}" or "email:{address}".
std::string to_string(const NotifyUser& u);
// "started+failing+finished" in that order, "none" when no switch is on.
std::string to_string(const NotifyConfig& c);

enum class NotifyEvent : uint8_t { Started, Finished, TestsFailing };

// The request sent to the web service; in api/notify_request.h, which brings the json library.
struct NotifyRequest;

// The recipients whose settings enable `event`, in list order (duplicates kept).
std::vector<NotifyUser> select_recipients(std::span<const std::pair<NotifyUser, NotifyConfig>> candidates,
                                          NotifyEvent event);

}  // namespace vorn::api

namespace vorn::db {

// Role as its byte; a byte outside 1 to 6 fails the row.
template <>
struct ChType<api::Role> {
  static constexpr size_t min_size = 1;
  static constexpr std::string_view name = "UInt8";
  static void write(RowWriter& w, const api::Role& v, std::string_view) { w.put_le<uint8_t>(static_cast<uint8_t>(v)); }
  static void read(RowReader& r, api::Role& v);
};

}  // namespace vorn::db
