// UTC date-times as RFC 3339 text.
//
// The written form is "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" (or "+00:00"); the
// fraction has 0, 3, 6 or 9 digits. Auto picks the fewest of those that represent the
// instant exactly, which is the form message encodings and reports use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// An instant in UTC with nanosecond resolution (1677-09-21 to 2262-04-11).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class FracDigits : uint8_t {
  Auto,    // 0, 3, 6 or 9 digits: the fewest that are exact
  Secs,    // no fraction
  Millis,  // 3 digits
  Micros,  // 6 digits
  Nanos,   // 9 digits
};

// Fixed digit counts truncate (toward the earlier instant).
std::string format_rfc3339(UtcTime t, FracDigits digits = FracDigits::Auto, bool use_z = true);

// Accepts "YYYY-MM-DD", a "T" (either case) or a space, "HH:MM:SS", an optional fraction of
// one or more digits (beyond nine are truncated), then "Z" (either case) or "+HH:MM"/"-HH:MM".
// The result is converted to UTC. Returns nothing for any other text, an impossible calendar
// date or time, or an instant outside UtcTime's range.
std::optional<UtcTime> try_parse_rfc3339(std::string_view text);

// As try_parse_rfc3339; throws IoError (InvalidData) "invalid RFC 3339 date-time {:?}".
UtcTime parse_rfc3339(std::string_view text);

}  // namespace vorn
