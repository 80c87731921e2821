// Small text helpers of the notification messages: markup escaping, durations, counts, the
// savings phrase and cut failure lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::run {

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; each input ampersand escaped once.
std::string escape_text(std::string_view text);

// "{}s" under a minute, "{}m {}s" under an hour, else "{}h {}m"; no zero padding.
std::string fmt_duration(uint64_t seconds);

// "1 test", "2 tests": the number, then the word, plural with "s" unless the number is 1.
std::string fmt_count(uint64_t n, std::string_view word);

// Appends "{prefix} {p}% of tests, {q}% of compute time (~{saved})", preceded by " · " when
// `out` is not empty; nothing at all when `skipped` is 0. A non-zero saving never shows 0%,
// a partial one never 100%.
void write_savings(std::string& out, std::string_view prefix, uint64_t skipped, uint64_t total,
                   std::chrono::nanoseconds saved, std::chrono::nanoseconds total_time);

// The text decoded lossily (names and error texts need not be UTF-8), then cut to 200 scalar
// values followed by "… (cut)" when longer.
std::string cut_line(std::string_view text);

// Up to the first line feed, a carriage return before it removed.
std::string_view first_line(std::string_view text);

// Trailing Unicode white space removed; `text` must be UTF-8.
std::string_view trim_end_unicode(std::string_view text);

// Unicode lower case of each scalar value (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace vorn::run
