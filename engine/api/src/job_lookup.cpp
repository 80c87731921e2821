/*
 * Finds a job's status row from a name in two steps. The name first becomes a key, either an id or
 * a date with a serial, without touching the database; get_job then picks the query for that key.
 * Short references depend on the current date, which get_job takes from the context's clock and
 * zone, so the same name can mean another job on another day.
 */
#include "api/job_lookup.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "api/db/ch_client.h"
#include "db/job_date.h"
#include "db/job_status.h"

namespace vorn::api {

namespace {

using namespace std::chrono;

// Integer parsing with the fixed texts of the engine's messages: an optional sign ('+' for
// unsigned), then ASCII digits only.
template <class T>
T parse_int(std::string_view s, std::string_view what) {
  auto bad = [&](std::string_view why) { return Error::bad_request(fmt::format("Invalid job {}: {}", what, why)); };
  if (s.empty()) throw bad("cannot parse integer from empty string");
  bool neg = false;
  // A minus sign on an unsigned type is not consumed here, so the digit loop rejects it as an
  // invalid digit.
  if (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) throw bad("invalid digit found in string");
  }
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw bad("invalid digit found in string");
    int d = c - '0';
    if (!neg) {
      // Tested before multiplying, so v never passes the limit of T. For int32_t with v =
      // 214748364, digit 7 passes, since (2147483647 - 7) / 10 is 214748364, while digit 8 gives
      // 214748363 and fails.
      if (v > (static_cast<Wide>(std::numeric_limits<T>::max()) - d) / 10) throw bad("number too large to fit in target type");
      v = v * 10 + d;
    } else {
      if (v < (static_cast<Wide>(std::numeric_limits<T>::min()) + d) / 10) throw bad("number too small to fit in target type");
      v = v * 10 - d;
    }
  }
  return static_cast<T>(v);
}

bool all_digits_or_dots(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

JobKey resolve_job_name(std::string_view name_in, db::Date today) {
  // Bare digits are shorthand: "7" becomes "j7", and "0311.2" becomes "j0311.2".
  std::string name = all_digits_or_dots(name_in) ? fmt::format("j{}", name_in) : std::string(name_in);
  if (name.empty() || name.front() != 'j') return JobById{name};
  std::string_view rest = std::string_view(name).substr(1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return JobByDate{today, parse_int<int32_t>(rest, "serial")};
  std::string_view date_part = rest.substr(0, dot);
  if (date_part.size() < 4) throw Error::bad_request(fmt::format("Invalid job date: {}", name));
  uint32_t month = parse_int<uint32_t>(date_part.substr(0, 2), "date");
  uint32_t day = parse_int<uint32_t>(date_part.substr(2, 2), "date");
  year_month_day ymd_today(today);
  auto make = [&](year y) -> std::optional<db::Date> {
    // Unsigned month and day beyond their calendar ranges are no dates at all.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    year_month_day d(y, std::chrono::month(month), std::chrono::day(day));
    if (!d.ok()) return std::nullopt;
    return sys_days(d);
  };
  std::optional<db::Date> date = make(ymd_today.year());
  if (!date) throw Error::bad_request(fmt::format("Invalid job date: {}", name));
  // A date still ahead is taken as last year's: with today 2024-01-05, "j1231.2" means 2023-12-31.
  // The second check is needed for leap days: on 2024-02-01, "j0229.1" moves to 2023-02-29, which
  // does not exist.
  if (*date > today) {
    date = make(ymd_today.year() - years(1));
    if (!date) throw Error::bad_request(fmt::format("Invalid job date: {}", name));
  }
  // Parsed last, so a bad date is reported before a bad serial. A second dot ends up here and
  // counts as an invalid digit.
  return JobByDate{*date, parse_int<int32_t>(rest.substr(dot + 1), "serial")};
}

ApiContext::ApiContext(const ChClient& client, const date::time_zone* zone, Clock now)
    : client_(&client), zone_(zone), now_(now ? std::move(now) : Clock([] { return UtcTime(system_clock::now()); })) {}

db::JobStatus ApiContext::get_job(std::string_view name) const {
  JobKey key = resolve_job_name(name, db::job_date(now_(), zone_));
  try {
    if (const auto* by_id = std::get_if<JobById>(&key)) {
      return client_->query("SELECT * FROM job_status FINAL WHERE id = ?").bind(by_id->id).fetch_one<db::JobStatus>();
    }
    const auto& by_date = std::get<JobByDate>(key);
    return client_->query("SELECT * FROM job_status FINAL WHERE date = ? AND serial = ?")
        .bind(by_date.date)
        .bind(by_date.serial)
        .fetch_one<db::JobStatus>();
  } catch (const db::ChError& e) {
    if (e.code() == db::ChErrorKind::RowNotFound) throw Error::not_found();
    throw Error::db(e);
  }
}

}  // namespace vorn::api
