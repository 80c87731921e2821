// Console lines byte for byte, and where the console writes.
#include "tracer/console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "db/log_format.h"
#include "tracer/usage.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;

db::Log row(std::string slug) {
  db::Log r;
  r.span_slug = std::move(slug);
  r.scope_name = "vorn::worker";
  r.msg = "hello";
  r.level = 30;
  r.attribs = {{"n", "1"}, {"k", "\"v\""}};
  return r;
}

// Formats the part after the columns with the shared formatter, so the line tests pin down just
// the prefix and the joining.
std::string content(const db::Log& r) {
  db::log_format::StringWriter w;
  std::vector<db::log_format::LogField> fields;
  for (const auto& [k, v] : r.attribs) fields.emplace_back(k, v);
  db::log_format::format_log_content(w, r.level, r.scope_name, r.msg, fields);
  return w.out;
}

// The name and thread id are padded to 15 columns and the slug to 30, with a space between.
// "p12.t42" gets 8 spaces of padding and "test_a" 24. Longer values are kept whole and push the
// rest to the right.
TEST(ConsoleLine, Columns) {
  struct Case {
    const char* name;
    std::string who, slug;
    int32_t tid;
    std::string head;  // after the time
  };
  const Case cases[] = {
      {"short", "p12", "test_a", 42, "p12.t42      " "  " " test_a" + std::string(24, ' ')},
      {"name and id over 15 columns", "worker-long-name", "s", 1234567, "worker-long-name.t1234567 s" + std::string(29, ' ')},
      {"slug over 30 columns", "p1", std::string(40, 'x'), 7, "p1.t7      " "    " " " + std::string(40, 'x')},
  };
  // Relative times count from process_start(), so 3500 ms later prints as 00:00:03.500.
  const UtcTime at = process_start() + milliseconds(3500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Log r = row(c.slug);
    EXPECT_EQ(console_line(r, c.who, c.tid, false, at), "\x1b[2m00:00:03.500 " + c.head + content(r) + "\n");
  }
}

TEST(ConsoleLine, AbsoluteLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv. Afterwards old serves
  // just to tell whether TZ was set.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, and the added 7 ms must appear
  // zero-padded as .007.
  const UtcTime at = UtcTime(seconds(1'700'000'000) + milliseconds(7));
  const db::Log r = row("s");
  EXPECT_EQ(console_line(r, "p1", 1, true, at),
            "\x1b[2m2023-11-14 22:13:20.007 p1.t1" + std::string(10, ' ') + " s" + std::string(29, ' ') + content(r) + "\n");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Duplicated descriptors have different numbers, so identity is judged by device and inode.
bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Text that is not a whole int32 is reported and falls back to standard error: 2147483648 is one
// too large. Numbers that parse but name no open descriptor fall back without a message.
TEST(ConsoleFd, FromTheVariableOrStandardError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  struct Case {
    std::optional<std::string> value;
    int target;
    std::string err;
  };
  const std::string w = std::to_string(p[1]);
  const Case cases[] = {
      {std::nullopt, STDERR_FILENO, ""},
      {w, p[1], ""},
      {"+" + w, p[1], ""},
      {"abc", STDERR_FILENO, "Invalid VORN_CONSOLE_FD value: abc\n"},
      {"", STDERR_FILENO, "Invalid VORN_CONSOLE_FD value: \n"},
      {w + ".0", STDERR_FILENO, "Invalid VORN_CONSOLE_FD value: " + w + ".0\n"},
      {"2147483648", STDERR_FILENO, "Invalid VORN_CONSOLE_FD value: 2147483648\n"},
      // A descriptor the process did not inherit (a test's child): standard error, silently.
      {"-1", STDERR_FILENO, ""},
      {"1000", STDERR_FILENO, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("absent"));
    ::testing::internal::CaptureStderr();
    const int fd = open_console_fd(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    // The result must be a new descriptor, which lets the test close it without closing the pipe
    // or standard error.
    EXPECT_NE(fd, c.target);
    // Standard error is captured here: what the console writes shows up in it.
    if (c.target == STDERR_FILENO) EXPECT_EQ(::write(fd, "x", 1), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.target == STDERR_FILENO ? c.err + "x" : c.err);
    if (c.target != STDERR_FILENO) EXPECT_TRUE(same_file(fd, c.target));
    ::close(fd);
  }
  // A line goes out whole.
  ConsoleOutput out(::dup(p[1]));
  out.write_line("one line\n");
  char buf[32] = {};
  // "one line" plus the newline is 9 bytes, and one read must return them all.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "one line\n");
  ::close(out.fd());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ConsoleColors, StrippedWhereNotWanted) {
  EXPECT_EQ(strip_colors("\x1b[2m00:00:01.000 \x1b[0m\x1b[1;31mERROR\x1b[0m text [x]\n"), "00:00:01.000 ERROR text [x]\n");
  // An escape that does not form a complete colour code passes through unchanged.
  EXPECT_EQ(strip_colors("\x1b[ not a code \x1b"), "\x1b[ not a code \x1b");
  struct Case {
    const char* no_color;
    const char* decided;
    bool colors;
  };
  // A non-empty NO_COLOR overrules the decided value, while an empty one counts as unset and
  // leaves the choice to VORN_CONSOLE_COLOR.
  for (const Case c : {Case{"1", "1", false}, Case{"", "1", true}, Case{nullptr, "0", false}, Case{nullptr, "1", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.no_color ? c.no_color : "-", c.decided));
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
    else ::unsetenv("NO_COLOR");
    ::setenv("VORN_CONSOLE_COLOR", c.decided, 1);
    EXPECT_EQ(console_colors(), c.colors);
  }
  // Undecided: standard error decides, and the answer is left for the processes started now.
  ::unsetenv("NO_COLOR");
  ::unsetenv("VORN_CONSOLE_COLOR");
  // With both variables cleared the call has to decide for itself, and it must store "1" or "0"
  // for the next reader.
  const bool colors = console_colors();
  EXPECT_EQ(colors, ::isatty(STDERR_FILENO) == 1);
  EXPECT_STREQ(std::getenv("VORN_CONSOLE_COLOR"), colors ? "1" : "0");
  ::unsetenv("VORN_CONSOLE_COLOR");

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ConsoleOutput plain(::dup(p[1]), false);
  plain.write_line("\x1b[1;33mWARN\x1b[0m x\n");
  char buf[32] = {};
  // Both colour codes are removed before writing, which leaves the 7 bytes of "WARN x" and its
  // newline.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "WARN x\n");
  ::close(plain.fd());
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace vorn::tracer
