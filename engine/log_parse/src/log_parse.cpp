/*
 * Turns a text log line into a log row, either through one of eight regular expressions or through
 * a generic "LEVEL: message" rule when no format is set. detect counts how many sample lines each
 * expression matches and returns a descriptor for the best one. parse on that descriptor cuts the
 * line into groups with match_fields, and make_row converts them into time, level, attributes and
 * message. The compiled expressions live in function-local statics that are built on first use and
 * only read afterwards. Fields holds views into the caller's line, so the line must outlive them;
 * make_row copies what it keeps.
 */
#include "log_parse/log_parse.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/error.h"
#include "log_parse/detail.h"
#include "log_parse/timestamp.h"

namespace vorn::log_parse {

// Three rules hold for a new entry. It stands at the index of its Format value, its expression
// ends with the message group as the last group, and it has at most seven groups, since the match
// arrays hold eight with group 0. The order also settles ties in detect: "2024-01-01 10:00:00,250
// APP - INFO - m" fits both PythonLogging and Supervisor, and the earlier entry wins.
const std::array<Pattern, kFormatCount> PATTERNS = {{
    {R"(^(?P<pid>[0-9]+):[A-Za-z] (?P<ts>[0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}) (?P<lvl>[.*#-]) (?P<msg>.*)$)",
     "%d %b %Y %H:%M:%S%.3f", false, false, Format::Redis, LevelMode::RedisSymbol},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+[+-][0-9]{2}:[0-9]{2}) [^ ]+ [A-Za-z0-9._-]+(?:\[(?P<pid>[0-9]+)\])?: (?P<msg>.*)$)",
     "%Y-%m-%dT%H:%M:%S%.f%:z", false, true, Format::Syslog, LevelMode::None},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}) [A-Z]{2,5} \[(?P<pid>[0-9]+)\] (?:[^ @]*@[^ ]+ )?(?P<lvl>[A-Z]+[0-9]?): +(?P<msg>.*)$)",
     "%Y-%m-%d %H:%M:%S%.3f", false, false, Format::Postgres, LevelMode::Word},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]{1,2}:[0-9]{2}:[0-9]{2}) (?P<thread>[0-9]+) \[(?P<lvl>[A-Za-z]+)\] (?P<msg>.*)$)",
     "%Y-%m-%d %H:%M:%S", false, false, Format::MariaDb, LevelMode::Word},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}) [A-Z]{2,5} \[(?P<pid>[0-9]+)\] (?P<lvl>LOG|WARNING|ERROR|FATAL|NOISE|DEBUG) (?P<msg>.*)$)",
     "%Y-%m-%d %H:%M:%S%.3f", false, false, Format::PgBouncer, LevelMode::Word},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+[+-][0-9]{2}:[0-9]{2}) \[(?P<lvl>[a-z]+)\] (?P<erl_pid><[0-9.]+>) (?P<msg>.*)$)",
     "%Y-%m-%d %H:%M:%S%.f%:z", false, true, Format::RabbitMq, LevelMode::Word},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}) [^ ]+ - (?P<lvl>[A-Z]+) - (?P<msg>.*)$)",
     "%Y-%m-%d %H:%M:%S%.3f", true, false, Format::PythonLogging, LevelMode::Word},
    {R"(^(?P<ts>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}) (?P<lvl>[A-Z]+) (?P<msg>.*)$)",
     "%Y-%m-%d %H:%M:%S%.3f", true, false, Format::Supervisor, LevelMode::Word},
}};

// The names stand in the order of the enumerators, so a new format needs its name at the same
// place here.
std::string_view format_name(Format f) {
  static constexpr std::array<std::string_view, kFormatCount> kNames = {
      "Redis", "Syslog", "Postgres", "MariaDb", "PgBouncer", "RabbitMq", "PythonLogging", "Supervisor"};
  // The index is not checked, so f must be one of the declared enumerators.
  return kNames[static_cast<size_t>(f)];
}

namespace {

// Group numbers of one compiled expression; 0 when the expression has no such group.
struct Compiled {
  std::unique_ptr<re2::RE2> re;
  // The expression without its trailing "(?P<msg>.*)$": on a line without line feeds the
  // message is simply the rest, and the capture pass need not walk it.
  std::unique_ptr<re2::RE2> head;
  // One less than groups, because the message group is the last one and is cut off.
  int head_groups = 0;
  // Group 0, the whole match, is not counted, so a capture pass asks for one more than this.
  int groups = 0;
  // Zero can mean "absent" because RE2 numbers capturing groups from 1 and keeps 0 for the whole
  // match.
  int ts = 0, pid = 0, lvl = 0, msg = 0, thread = 0, erl_pid = 0;
};

// The patterns are plain ASCII, so Latin-1 matching gives the same groups as UTF-8 matching
// on valid text and still takes any bytes.
const std::array<Compiled, kFormatCount>& compiled() {
  // A local static is initialised once even when several threads arrive together, and a const RE2
  // can be matched from many threads.
  static const std::array<Compiled, kFormatCount> table = [] {
    std::array<Compiled, kFormatCount> out;
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    // RE2 would otherwise write its own error messages; failures are picked up through ok() below.
    opts.set_log_errors(false);
    for (size_t i = 0; i < kFormatCount; ++i) {
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(PATTERNS[i].expression.data(), PATTERNS[i].expression.size()),
                                           opts);
      check(re->ok(), fmt::format("log pattern {} does not compile: {}", i, re->error()));
      Compiled& c = out[i];
      c.groups = re->NumberOfCapturingGroups();
      const auto& names = re->NamedCapturingGroups();
      auto group = [&](const char* name) {
        auto it = names.find(name);
        return it == names.end() ? 0 : it->second;
      };
      c.ts = group("ts"), c.pid = group("pid"), c.lvl = group("lvl"), c.msg = group("msg");
      c.thread = group("thread"), c.erl_pid = group("erl_pid");
      c.re = std::move(re);
      constexpr std::string_view kTail = "(?P<msg>.*)$";
      std::string_view expr = PATTERNS[i].expression;
      // With the message as the highest group, cutting it off leaves the other numbers unchanged,
      // so ts, pid and the rest serve both re and head. Supervisor has ts 1, lvl 2 and msg 3, and
      // its head keeps 1 and 2.
      check(expr.ends_with(kTail) && c.msg == c.groups, "log pattern ends with the message group");
      expr.remove_suffix(kTail.size());
      c.head = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
      check(c.head->ok() && c.head->NumberOfCapturingGroups() == c.groups - 1, "log pattern head compiles");
      c.head_groups = c.groups - 1;
    }
    return out;
  }();
  return table;
}

// All expressions in one pass, for detection.
const re2::RE2::Set& pattern_set() {
  static const auto set = [] {
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    // The set may search anywhere, but the leading "^" of each expression still ties it to the
    // start of the line.
    auto s = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
    // Add hands out ids from 0 in call order, so the ids that Match reports are indexes into
    // PATTERNS.
    for (const Pattern& p : PATTERNS) check(s->Add(re2::StringPiece(p.expression.data(), p.expression.size()), nullptr) >= 0, "log pattern set add");
    // Compile has to come after the last Add and before the first Match.
    check(s->Compile(), "log pattern set compiles");
    return s;
  }();
  return *set;
}

// The data pointer is passed on unchanged, so a group that took no part stays null and can be told
// from one that matched empty text.
inline std::string_view sv(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

// Plain ASCII ranges, independent of the locale, as the classes in the expressions are.
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// "LVL[0-9]?: +msg" at the start of s, as the expression's tail takes it.
bool postgres_tail(std::string_view s, Fields& f) {
  size_t i = 0;
  while (i < s.size() && upper(s[i])) ++i;
  // The level needs at least one letter, as in "[A-Z]+".
  if (i == 0) return false;
  // One digit at most: in "LOG12: x" the 2 stands where the colon must be, and the tail fails.
  if (i < s.size() && digit(s[i])) ++i;
  if (i >= s.size() || s[i] != ':') return false;
  // Keeps the colon's position and steps past it. For "ERROR:  boom" lvl_end is 5, i becomes 6,
  // the two spaces move it to 8, and the message is "boom".
  size_t lvl_end = i++;
  if (i >= s.size() || s[i] != ' ') return false;
  while (i < s.size() && s[i] == ' ') ++i;
  std::string_view msg = s.substr(i);
  // The "." of the expression does not match a line feed, so a message that holds one is no match.
  if (msg.find('\n') != std::string_view::npos) return false;
  // f is written only after every test has passed, so a failed try leaves no half-filled level or
  // message behind.
  f.lvl = s.substr(0, lvl_end);
  f.msg = msg;
  return true;
}

// Postgres lines with a user@database part make the capture pass slow, so once the whole
// expression has matched (a capture-free pass), the groups are cut by hand: every part
// before the optional one is fixed, and the optional one is preferred when the rest fits.
bool postgres_fields(std::string_view line, Fields& f) {
  // 23 characters of timestamp, "2024-01-01 10:00:00.123", and the space after them.
  if (line.size() < 24) return false;
  f.ts = line.substr(0, 23);
  // From here the position moves over the zone word: with "UTC [42] " it stops at 27, the pid
  // starts at 29 and the bracket closes at 31.
  size_t i = 24;
  while (i < line.size() && upper(line[i])) ++i;
  if (line.substr(i, 2) != " [") return false;
  size_t pid_start = i + 2;
  size_t close = line.find(']', pid_start);
  if (close == std::string_view::npos || line.substr(close, 2) != "] ") return false;
  f.pid = line.substr(pid_start, close - pid_start);
  std::string_view rest = line.substr(close + 2);
  // Whichever comes first decides: a space before any "@" means there is no user@database part.
  size_t at = rest.find_first_of(" @");
  if (at != std::string_view::npos && rest[at] == '@') {
    // The database part runs to the next space and may hold more "@" signs, as in "a@b@c LOG: x".
    size_t sp = rest.find(' ', at + 1);
    // At least one character must stand between the "@" and the space, so "a@ LOG: x" is refused
    // here.
    if (sp != std::string_view::npos && sp > at + 1 && postgres_tail(rest.substr(sp + 1), f)) return true;
  }
  // The two readings cannot both fit: without the optional part the tail needs a space before any
  // "@", with it the "@" comes first.
  return postgres_tail(rest, f);
}

uint8_t redis_level(std::string_view sym) {
  // Also covers an empty or null view, so sym[0] below is there to read.
  if (sym.size() != 1) return kUnknownLevel;
  switch (sym[0]) {
    case '.': return 5;
    case '-': return 10;
    case '*': return 25;
    case '#': return 30;
    default: return kUnknownLevel;
  }
}

// Builds the row from the groups of a matched line. A time that cannot be read or an unknown level
// word does not drop the record; it keeps the default time or gets kUnknownLevel.
db::Log make_row(const Pattern& p, const Fields& f, int32_t offset) {
  db::Log row;
  if (f.ts.data()) {
    std::optional<UtcTime> t;
    // The "%.3f" field accepts a full stop only, so the comma is swapped in a local copy:
    // "10:00:00,250" is read as "10:00:00.250".
    if (p.comma_fraction && f.ts.find(',') != std::string_view::npos) {
      // The group is a fixed 23 characters here; longer text cannot parse anyway.
      char buf[32];
      if (f.ts.size() <= sizeof buf) {
        for (size_t i = 0; i < f.ts.size(); ++i) buf[i] = f.ts[i] == ',' ? '.' : f.ts[i];
        t = parse_timestamp(std::string_view(buf, f.ts.size()), p.ts_format, offset);
      }
    } else {
      // The offset is handed over for every format; parse_timestamp sets it aside when the text
      // carries its own zone.
      t = parse_timestamp(f.ts, p.ts_format, offset);
    }
    if (t) row.time = *t;
  }
  switch (p.level_mode) {
    case LevelMode::Word: row.level = level_from_word(f.lvl).value_or(kUnknownLevel); break;
    case LevelMode::RedisSymbol: row.level = redis_level(f.lvl); break;
    case LevelMode::None: row.level = kUnknownLevel; break;
  }
  // The test is on the pointer and not on emptiness, so a Syslog line without "[pid]" gets no pid
  // attribute at all.
  if (f.pid.data()) row.attribs.emplace_back("pid", std::string(f.pid));
  if (f.thread.data()) row.attribs.emplace_back("thread", std::string(f.thread));
  if (f.erl_pid.data()) row.attribs.emplace_back("erl_pid", std::string(f.erl_pid));
  row.msg = std::string(f.msg);
  return row;
}

// Splits at the first ": " only if the text before it is a known level word. "warning3: x: y"
// gives level 30 and "x: y", while "request: GET /" keeps the whole line as its message.
db::Log generic_row(std::string_view line) {
  db::Log row;
  row.level = kUnknownLevel;
  size_t colon = line.find(": ");
  std::optional<uint8_t> lvl;
  if (colon != std::string_view::npos) lvl = level_from_word(line.substr(0, colon));
  if (lvl) {
    row.level = *lvl;
    row.msg = std::string(line.substr(colon + 2));
  } else {
    row.msg = std::string(line);
  }
  return row;
}

}  // namespace

// Takes the cheapest way that gives the same groups as the full capture pass: the hand cut for
// Postgres, the head for a line without line feeds, the full expression otherwise. out is written
// only on success, and index must be below kFormatCount.
bool match_fields(size_t index, std::string_view line, Fields& out) {
  const Compiled& c = compiled()[index];
  re2::StringPiece text(line.data(), line.size());
  if (PATTERNS[index].format == Format::Postgres) {
    // This pass alone decides whether the line matches; postgres_fields checks too little to do
    // so, for instance not that the timestamp is made of digits.
    if (!c.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0)) return false;
    Fields f;
    if (postgres_fields(line, f)) {
      out = f;
      return true;
    }
    // Not reached while the hand cut follows the expression; the fuzzer compares the two.
  }
  if (std::memchr(line.data(), '\n', line.size()) == nullptr) {
    re2::StringPiece groups[8];
    // A match of the head is enough: with no line feed in the line, ".*$" can take whatever
    // follows.
    if (!c.head->Match(text, 0, text.size(), re2::RE2::ANCHOR_START, groups, c.head_groups + 1)) return false;
    Fields f;
    auto take = [&](int g) { return g ? sv(groups[g]) : std::string_view(); };
    f.ts = take(c.ts), f.pid = take(c.pid), f.lvl = take(c.lvl), f.thread = take(c.thread), f.erl_pid = take(c.erl_pid);
    // groups[0] covers the whole head, so its end is where the message begins. In "2024-01-01
    // 10:00:00,250 INFO spawned" that is 23 + 1 + 4 + 1 = 29.
    size_t end = static_cast<size_t>(groups[0].data() - line.data()) + groups[0].size();
    f.msg = line.substr(end);
    out = f;
    return true;
  }
  // A line feed does not rule out a match, since a class such as "[^ ]" takes one too, so the full
  // expression has to decide.
  return match_fields_by_captures(index, line, out);
}

bool match_fields_by_captures(size_t index, std::string_view line, Fields& out) {
  const Compiled& c = compiled()[index];
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece groups[8];
  // Keeps groups + 1, which counts the whole match, within the array of eight.
  check(c.groups < 8, "log pattern group count");
  if (!c.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, c.groups + 1)) return false;
  Fields f;
  auto take = [&](int g) { return g ? sv(groups[g]) : std::string_view(); };
  f.ts = take(c.ts), f.pid = take(c.pid), f.lvl = take(c.lvl), f.msg = take(c.msg);
  f.thread = take(c.thread), f.erl_pid = take(c.erl_pid);
  out = f;
  return true;
}

// Asking for no groups spares RE2 the work of finding their borders.
bool matches(size_t index, std::string_view line) {
  return compiled()[index].re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED,
                                     nullptr, 0);
}

LogDescriptor LogDescriptor::with_pattern(size_t index, int32_t offset_secs) {
  check(index < kFormatCount, "log pattern index in range");
  LogDescriptor d;
  d.pattern_ = index;
  d.offset_ = offset_secs;
  return d;
}

// False for the generic descriptor as well, because its rows get no time from the line.
bool LogDescriptor::needs_offset() const { return pattern_ && !PATTERNS[*pattern_].own_zone; }

std::optional<Format> LogDescriptor::format() const {
  if (!pattern_) return std::nullopt;
  return PATTERNS[*pattern_].format;
}

// The line is taken as it comes. For a known format a trailing line feed makes the match fail, and
// a trailing carriage return would become part of the message.
std::optional<db::Log> LogDescriptor::parse(std::string_view line) const {
  if (!pattern_) return generic_row(line);
  Fields f;
  if (!match_fields(*pattern_, line, f)) return std::nullopt;
  return make_row(PATTERNS[*pattern_], f, offset_);
}

LogDescriptor detect(std::span<const std::string> lines) {
  std::vector<std::string_view> sample;
  for (const std::string& l : lines) {
    std::string_view s = l;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (s.empty()) continue;
    sample.push_back(s);
    if (sample.size() == 10) break;
  }
  std::array<size_t, kFormatCount> counts{};
  std::vector<int> hits;
  for (std::string_view s : sample) {
    re2::RE2::Set::ErrorInfo err{};
    hits.clear();
    if (pattern_set().Match(re2::StringPiece(s.data(), s.size()), &hits, &err)) {
      // The set reports an expression at most once per line, so a count cannot exceed the sample
      // size.
      for (int h : hits) ++counts[static_cast<size_t>(h)];
    } else if (err.kind != re2::RE2::Set::kNoError) {
      // The combined automaton ran out of memory: one expression at a time.
      for (size_t i = 0; i < kFormatCount; ++i) counts[i] += matches(i, s);
    }
  }
  std::optional<size_t> best;
  size_t best_count = 0;
  for (size_t i = 0; i < kFormatCount && !sample.empty(); ++i) {
    size_t count = counts[i];
    // The strict comparison keeps the earlier format on equal counts.
    if (count > best_count) best = i, best_count = count;
    if (count == sample.size()) break;
  }
  return best ? LogDescriptor::with_pattern(*best) : LogDescriptor::generic();
}

std::optional<uint8_t> level_from_word(std::string_view word) {
  while (!word.empty() && digit(word.back())) word.remove_suffix(1);
  // 11 is the length of INFORMATION, the longest word in the table, so this bound also keeps the
  // copy inside buf.
  if (word.empty() || word.size() > 11) return std::nullopt;
  char buf[12];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view w(buf, word.size());
  struct Entry {
    std::string_view word;
    uint8_t level;
  };
  static constexpr Entry kTable[] = {
      {"TRACE", 5},  {"NOISE", 5},  {"DBG", 10},         {"DEBUG", 10},    {"FINE", 10},     {"LOG", 20},
      {"INFO", 20},  {"NOTE", 20},  {"INFORMATION", 20}, {"NOTICE", 25},   {"WARN", 30},     {"WARNING", 30},
      {"ERR", 40},   {"ERROR", 40}, {"CRIT", 50},        {"CRITICAL", 50}, {"FATAL", 50},    {"PANIC", 50},
      {"ALERT", 50}, {"EMERG", 50}, {"EMERGENCY", 50},
  };
  for (const Entry& e : kTable)
    if (e.word == w) return e.level;
  return std::nullopt;
}

std::optional<int32_t> infer_offset(std::chrono::sys_time<std::chrono::nanoseconds> local,
                                    std::chrono::sys_time<std::chrono::nanoseconds> mtime) {
  // Truncated toward zero as a whole, in seconds and sub-second parts so that instants
  // centuries apart do not overflow.
  constexpr int64_t kNs = 1'000'000'000;
  int64_t l = local.time_since_epoch().count(), m = mtime.time_since_epoch().count();
  // Subtracting the raw nanosecond counts could overflow for distant instants; the whole seconds
  // cannot.
  int64_t d = l / kNs - m / kNs;
  int64_t frac = l % kNs - m % kNs;
  d += frac / kNs;
  frac %= kNs;
  // Seconds and fraction can differ in sign. For 10.2 s against 8.9 s, d is 2 and frac is -0.7 s;
  // the true 1.3 s truncates to 1.
  if (d > 0 && frac < 0) d -= 1;
  if (d < 0 && frac > 0) d += 1;
  // Tested before rounding, so 15 hours pass and one second more gives none.
  if (d > 54'000 || d < -54'000) return std::nullopt;
  int64_t q = d / 900, r = d % 900;
  // Rounds to the nearest quarter hour with halves away from zero. For -19740 s, q is -21 and r is
  // -840, so q becomes -22 and the result is -19800.
  if (2 * (r < 0 ? -r : r) >= 900) q += d < 0 ? -1 : 1;
  return static_cast<int32_t>(q * 900);
}

std::string format_offset(int32_t secs) {
  // Widened before the sign is turned, because the lowest int32_t has no positive counterpart.
  int64_t a = secs < 0 ? -int64_t{secs} : secs;
  // Seconds below a full minute are dropped. For -19800, a is 19800, which gives 5 hours and 1800
  // / 60 = 30 minutes, "-05:30".
  return fmt::format("{}{:02}:{:02}", secs < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

}  // namespace vorn::log_parse
