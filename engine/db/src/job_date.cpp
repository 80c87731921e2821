#include "db/job_date.h"

#include <date/tz.h>

#include <exception>
#include <string>

#include "base/log.h"

namespace vorn::db {

const date::time_zone* job_zone(std::string_view name) {
  // The zone database is read whole on first use (every file under the zoneinfo tree, some
  // milliseconds per process); UTC needs none of it.
  if (name == "UTC" || name == "Etc/UTC") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    log::error("db", "Could not parse timezone `{}`: {}", name, e.what());
    return nullptr;
  }
}

Date job_date(UtcTime instant, const date::time_zone* zone) {
  if (zone == nullptr) return std::chrono::floor<std::chrono::days>(instant);
  auto local = zone->to_local(instant);
  return Date(std::chrono::floor<std::chrono::days>(local).time_since_epoch());
}

}  // namespace vorn::db
