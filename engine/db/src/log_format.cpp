/*
 * Builds pieces of a console log line and hands them to a TextWriter one after another. Each step
 * runs only if the write before it succeeded, so a failure stops the line where it is and comes
 * back as false.
 */
#include "db/log_format.h"

#include <fmt/format.h>

namespace vorn::db::log_format {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// ESC[codes m, the piece with the codes repeated after every reset inside it, then a reset.
bool colored(TextWriter& w, std::string_view codes, std::string_view piece) {
  const std::string open = fmt::format("\x1b[{}m", codes);
  if (!w.write(open)) return false;
  size_t from = 0;
  // A reset inside the piece would end the outer colour too, so the opening codes follow it again:
  // with codes 37, "a", reset, "b" goes out as open, "a", reset, open, "b", reset.
  for (size_t at; (at = piece.find(kReset, from)) != std::string_view::npos; from = at + kReset.size()) {
    if (!w.write(piece.substr(from, at + kReset.size() - from)) || !w.write(open)) return false;
  }
  return w.write(piece.substr(from)) && w.write(kReset);
}

}  // namespace

bool format_elapsed(std::chrono::nanoseconds d, TextWriter& w) {
  if (d.count() < 0) {
    if (!w.write("-")) return false;
    d = -d;
  }
  // Fractions of a millisecond are dropped after the sign is written, so -0.4 ms shows as
  // "-00:00:00.000 ".
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  // For example, 90,061,001 ms splits into 1 day, 1 hour, 1 minute, 1 second and 1 ms, written
  // "001d 01:01:01.001 ".
  const uint64_t days = ms / 86'400'000, hours = ms / 3'600'000 % 24, minutes = ms / 60'000 % 60, secs = ms / 1000 % 60,
                 millis = ms % 1000;
  if (days == 0) return w.write(fmt::format("{:02}:{:02}:{:02}.{:03} ", hours, minutes, secs, millis));
  return w.write(fmt::format("{:03}d {:02}:{:02}:{:02}.{:03} ", days, hours, minutes, secs, millis));
}

bool format_log_content(TextWriter& w, uint8_t level, std::string_view scope, std::string_view msg,
                        std::span<const LogField> fields) {
  std::string badge;
  std::string_view codes;
  switch (level) {
    case 5: badge = "t", codes = "35"; break;
    case 10: badge = "d", codes = "34"; break;
    case 20: badge = "I", codes = "1;32"; break;
    case 21: break;
    case 25: badge = "N", codes = "1;92"; break;
    case 30: badge = "W", codes = "1;43;30"; break;
    case 40: badge = "E", codes = "1;41;97"; break;
    case 50: badge = "F", codes = "41;97"; break;
    default:
      badge = fmt::format("L{}", level);
      // Other levels show their number in the colour of their range: 22 gives the badge "L22" with
      // code 92.
      codes = level < 10 ? "35" : level < 20 ? "34" : level < 25 ? "92" : level < 30 ? "1;92" : level < 40 ? "103;30" : "41;97";
  }
  if (level == 21) {
    if (!w.write(" . ")) return false;
  } else if (!w.write(" ") || !colored(w, codes, badge) || !w.write(" ")) {
    return false;
  }
  if (!colored(w, "2;40", scope) || !w.write(" ") || !colored(w, "37", msg)) return false;
  for (const auto& [name, value] : fields) {
    // The value is written without colour codes of its own.
    if (!w.write(" ") || !colored(w, "3", name) || !w.write("=") || !w.write(value)) return false;
  }
  return true;
}

}  // namespace vorn::db::log_format
