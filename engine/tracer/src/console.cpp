/*
 * Turns log rows into terminal lines and writes them to a private duplicate of the console
 * descriptor. The process-wide output is built on first use from environment variables, which
 * settle both the descriptor and whether colours are kept. Lines are composed with colour codes in
 * place, and a console without colours has them stripped just before the write. Failed writes are
 * dropped without a report, so logging never fails its caller.
 */
#include "tracer/console.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "db/log_format.h"
#include "tracer/usage.h"

namespace vorn::tracer {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // One write may take only part of the text, so the loop drops what was accepted and goes on;
    // an interrupted call is retried.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A signed 32-bit decimal: optional sign, digits only, no overflow.
std::optional<int32_t> parse_i32(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.front() == '-' && s.size() == 1)) return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text: "3x" parses as 3 but stops at the x, giving nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string console_line(const db::Log& row, std::string_view name, int32_t tid, bool logger_abs, UtcTime now) {
  db::log_format::StringWriter w;
  w.out = "\x1b[2m";
  if (logger_abs) {
    // Flooring keeps the remainder within 0 to 999 ms: 12.345 s splits into 12 and "345".
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const time_t t = static_cast<time_t>(secs.time_since_epoch().count());
    tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    w.out += fmt::format("{}.{:03} ", std::string_view(buf, n), ms);
  } else {
    db::log_format::format_elapsed(now - process_start(), w);
  }
  // With name "main" and tid 42 this gives 13 characters, padded to 15; longer names widen the
  // column and are not cut.
  w.out += fmt::format("{:<15}", fmt::format("{}.t{:<7}", name, tid));
  w.out += fmt::format(" {:<30}", row.span_slug);
  std::vector<db::log_format::LogField> fields;
  fields.reserve(row.attribs.size());
  for (const auto& [k, v] : row.attribs) fields.emplace_back(k, v);
  db::log_format::format_log_content(w, row.level, row.scope_name, row.msg, fields);
  w.out += '\n';
  // The string is a member, so without the explicit move it would be copied.
  return std::move(w.out);
}

int open_console_fd(std::optional<std::string_view> console_fd) {
  if (console_fd) {
    if (auto n = parse_i32(*console_fd)) {
      // Close-on-exec keeps the duplicate out of programs this process executes.
      const int fd = ::fcntl(*n, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) return fd;
      const int err = errno;
      // EBADF: a process started without the descriptor (subprocess closes what it does not
      // pass), which is the usual case for a test's child; standard error serves it.
      if (err != EBADF)
        write_all(STDERR_FILENO,
                  fmt::format("Failed to dup VORN_CONSOLE_FD {}: {}\n", *n, io_error_from_errno(err, "dup").message()));
    } else {
      write_all(STDERR_FILENO, fmt::format("Invalid VORN_CONSOLE_FD value: {}\n", *console_fd));
    }
  }
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fatal("cannot duplicate standard error for the console");
  return fd;
}

std::string strip_colors(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
      // Only a sequence ending in 'm' is skipped; otherwise the escape byte is copied and scanning
      // resumes right after it.
      if (j < line.size() && line[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

bool console_colors() {
  const char* no_color = std::getenv("NO_COLOR");
  // Checked first, so it overrides even an inherited VORN_CONSOLE_COLOR of "1".
  if (no_color != nullptr && *no_color != '\0') return false;
  if (const char* decided = std::getenv("VORN_CONSOLE_COLOR")) return std::string_view(decided) == "1";
  const bool colors = ::isatty(STDERR_FILENO) == 1;
  ::setenv("VORN_CONSOLE_COLOR", colors ? "1" : "0", 0);
  return colors;
}

ConsoleOutput& ConsoleOutput::get_default() {
  // Never deleted, so logging during static destruction still finds it.
  static ConsoleOutput* out = [] {
    const char* v = std::getenv("VORN_CONSOLE_FD");
    std::optional<std::string_view> value;
    if (v != nullptr && utf8_valid(std::string_view(v))) value = v;
    return new ConsoleOutput(open_console_fd(value), console_colors());
  }();
  return *out;
}

void ConsoleOutput::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (colors_) {
    write_all(fd_, line);
  } else {
    write_all(fd_, strip_colors(line));
  }
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vorn::tracer
