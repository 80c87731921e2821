// Log line formats of services that run beside the tests: which of the known formats a file
// uses, and the parse of one line into a log row (UTC time, level on the Python logging scale,
// message, attributes). Lines of no known format go through the generic rule.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/telemetry.h"

namespace vorn::log_parse {

// The index is the format's identity and its place in PATTERNS.
enum class Format : uint8_t { Redis, Syslog, Postgres, MariaDb, PgBouncer, RabbitMq, PythonLogging, Supervisor };
inline constexpr size_t kFormatCount = 8;

// The variant name, e.g. "PgBouncer".
std::string_view format_name(Format f);

enum class LevelMode : uint8_t { Word, RedisSymbol, None };

// A line without a recognised level gets this one.
inline constexpr uint8_t kUnknownLevel = 23;

struct Pattern {
  std::string_view expression;  // anchored, with named groups
  std::string_view ts_format;   // strftime-style; see timestamp.h
  bool comma_fraction;          // the fraction is written "ss,fff"
  bool own_zone;                // the timestamp carries its UTC offset
  Format format;
  LevelMode level_mode;
};

// One entry per format in the order of Format. The expressions are compiled on first use.
extern const std::array<Pattern, kFormatCount> PATTERNS;

// Which format a file uses, and the offset east of UTC of its local times (for formats
// whose timestamps carry no zone).
class LogDescriptor {
 public:
  static LogDescriptor generic() { return LogDescriptor(); }
  static LogDescriptor with_pattern(size_t index, int32_t offset_secs = 0);

  bool needs_offset() const;
  std::optional<Format> format() const;
  std::optional<size_t> pattern() const { return pattern_; }
  int32_t offset() const { return offset_; }
  void set_offset(int32_t secs) { offset_ = secs; }

  // None when the line is no record of the descriptor's format; the generic rule never
  // fails. A record whose time is missing or unparseable has the epoch as its time.
  std::optional<db::Log> parse(std::string_view line) const;

  friend bool operator==(const LogDescriptor&, const LogDescriptor&) = default;

 private:
  std::optional<size_t> pattern_;
  int32_t offset_ = 0;
};

// The format that matches most of the first ten non-empty lines (earlier formats win ties;
// one that matches every sample line is taken at once); generic when none matches.
LogDescriptor detect(std::span<const std::string> lines);

// "WARNING", "debug3", "Err" ...: trailing digits are ignored, case is not.
std::optional<uint8_t> level_from_word(std::string_view word);

// The writer's zone offset in quarter hours from the last local time of a file against its
// modification time (both without zone); none beyond 15 hours apart.
std::optional<int32_t> infer_offset(std::chrono::sys_time<std::chrono::nanoseconds> local,
                                    std::chrono::sys_time<std::chrono::nanoseconds> mtime);

// "+HH:MM" / "-HH:MM" of an offset in seconds east of UTC.
std::string format_offset(int32_t secs);

}  // namespace vorn::log_parse
