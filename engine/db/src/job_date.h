// The calendar of job dates: a job's date is its creation instant's date in the project's
// time zone, so every reader of short references ("j0311.2") must use the same zone.
#pragma once

#include <string_view>

#include "base/time_fmt.h"
#include "db/rowbinary.h"

namespace date {
class time_zone;
}

namespace vorn::db {

// The zone of a project's configured IANA name. An unknown or empty name logs the error
// event "Could not parse timezone `{}`: {}" and gives nullptr, which stands for UTC; so does
// "UTC" itself, without reading the zone database.
const date::time_zone* job_zone(std::string_view name);

// The local calendar date of `instant` in `zone` (nullptr: UTC).
Date job_date(UtcTime instant, const date::time_zone* zone);

}  // namespace vorn::db
