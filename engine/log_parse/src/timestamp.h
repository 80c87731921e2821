// Timestamps of log lines by a strftime-style format of fixed fields: %d day, %b English
// month abbreviation, %Y year, %m month, %H hour (one or two digits), %M minute, %S second,
// %.3f a full stop and exactly three fraction digits, %.f a full stop and any number of them
// (beyond nine are dropped), %:z "+HH:MM" / "-HH:MM". A space matches any run of spaces; any
// other character matches itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time_fmt.h"

namespace vorn::log_parse {

// The instant in UTC: a time with %:z uses its own offset, any other is local time at
// `offset_secs` east of UTC. None for text that does not fit the format, an impossible date
// or time, or an instant outside UtcTime's range.
std::optional<UtcTime> parse_timestamp(std::string_view text, std::string_view format, int32_t offset_secs);

}  // namespace vorn::log_parse
