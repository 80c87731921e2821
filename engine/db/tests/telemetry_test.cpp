/*
 * Pins the exact form of span rows, restart events and log text. The row and event tests encode a
 * value with encode_msg, require decode_msg_exact to give back an equal one, and require cut-off
 * input to throw. The fork test compares ids drawn on both sides of a fork. The formatting tests
 * run tables of cases through a StringWriter and compare the complete output, escape codes
 * included.
 */
#include "db/telemetry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fast_rand.h"
#include "db/log_format.h"

namespace vorn::db {
namespace {

using namespace std::chrono;

TEST(SpanRow, CreateAndUpdates) {
  Span s = Span::create("root", "trace.root");
  EXPECT_EQ(s.end_time, UtcTime{});
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.attempt, 0);
  EXPECT_GE(s.id, 2u);
  EXPECT_LT(s.id, uint64_t{1} << 53);
  s.set_error("");
  EXPECT_EQ(s.error, "");
  // The empty string set above does not count as an error, so "first" is still stored; from then
  // on the first error wins and "second" is dropped.
  s.set_error("first");
  s.set_error("second");
  EXPECT_EQ(s.error, "first");
  s.attribs = {{"a", "1"}};
  StrMap extra = {{"a", "2"}, {"b", "3"}};
  s.update_on_finish(std::nullopt, &extra);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.attribs, (StrMap{{"a", "2"}, {"b", "3"}}));
  s.update_on_finish(2, nullptr);
  EXPECT_EQ(s.result, 2);
}

TEST(SpanRow, MessageEncoding) {
  Span s;
  std::vector<uint8_t> bytes = encode_msg(s);
  // All-zero UUIDs: two zero varints each.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  s = Span::create("t", "n");
  s.resource_id = Uuid::new_v4();
  s.end_time = UtcTime(nanoseconds(-5));
  s.rss_peak_delta = -7;
  s.attribs = {{"k", "v"}};
  bytes = encode_msg(s);
  EXPECT_EQ(decode_msg_exact<Span>(bytes), s);
  // Each proper prefix, the empty one included, must be refused, so a cut-off message cannot pass
  // as a shorter valid one.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_ANY_THROW(decode_msg_exact<Span>(std::span(bytes.data(), n))) << n;
  }
}

TEST(RestartEventMsg, EncodingAndText) {
  RestartEvent e{restart::MemoryRecycleRequest{}, 512.0f, 256.0f};
  // One tag byte 0, then two little-endian floats: 512.0f is 0x44000000 and 256.0f is 0x43800000.
  EXPECT_EQ(encode_msg(e), (std::vector<uint8_t>{0, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x80, 0x43}));
  // Signal 0 has a text of its own, "Crash", and a limit of 150 s is cut to whole minutes, "2m".
  struct Case {
    RestartReason r;
    const char* text;
  } cases[] = {
      {restart::ReportedSignal{0}, "Crash"},
      {restart::ReportedSignal{9}, "ReportedSignal(9)"},
      {restart::UncaughtSignal{11}, "UncaughtSignal(11)"},
      {restart::TestTimeout{seconds(150)}, "TestTimeout(limit=2m)"},
      {restart::Exited{-3}, "Exited(-3)"},
      {restart::VoluntaryUptimeRecycle{}, "VoluntaryUptimeRecycle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restart_reason_text(c.r), c.text);
    RestartEvent ev{c.r, 1.5f, 2.5f};
    auto bytes = encode_msg(ev);
    EXPECT_EQ(decode_msg_exact<RestartEvent>(bytes), ev) << c.text;
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_ANY_THROW(decode_msg_exact<RestartEvent>(std::span(bytes.data(), n)));
  }
  // Nine bytes is the right length for a reason without payload, so it is the tag 6 that gets
  // refused, not the size.
  std::vector<uint8_t> bad = {6, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_ANY_THROW(decode_msg_exact<RestartEvent>(bad));
}

// A forked child draws other ids than its parent, without being told to.
TEST(SpanRow, ForkedChildReseedsItsIds) {
  (void)Span::generate_id();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The parent has already drawn an id, so fork copies a generator in use; without a reseed both
  // sides would draw the same next id.
  pid_t pid = ::fork();
  if (pid == 0) {
    uint64_t id = Span::generate_id();
    (void)!::write(fds[1], &id, sizeof id);
    ::_exit(0);
  }
  uint64_t parent = Span::generate_id(), child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  int st;
  ::waitpid(pid, &st, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(parent, child);
}

TEST(LogFormat, Elapsed) {
  // Milliseconds are cut, not rounded (5.0069 s prints as 05.006), the day count is padded to
  // three digits but may grow past them, and a negative duration gets one leading sign.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {hours(3) + minutes(4) + nanoseconds(5'006'900'000), "03:04:05.006 "},
      {days(1), "001d 00:00:00.000 "},
      {days(1000) + seconds(1), "1000d 00:00:01.000 "},
      {-milliseconds(1500), "-00:00:01.500 "},
  };
  for (const auto& c : cases) {
    log_format::StringWriter w;
    EXPECT_TRUE(log_format::format_elapsed(c.d, w));
    EXPECT_EQ(w.out, c.want);
  }
}

TEST(LogFormat, Content) {
  struct Case {
    uint8_t level;
    std::vector<log_format::LogField> fields;
    std::string want;
  } cases[] = {
      {20, {{"a", "1"}, {"b", "2"}},
       " \x1b[1;32mI\x1b[0m \x1b[2;40ms\x1b[0m \x1b[37mm\x1b[0m \x1b[3ma\x1b[0m=1 \x1b[3mb\x1b[0m=2"},
      {21, {}, " . \x1b[2;40ms\x1b[0m \x1b[37mm\x1b[0m"},
      {15, {}, " \x1b[34mL15\x1b[0m \x1b[2;40ms\x1b[0m \x1b[37mm\x1b[0m"},
      {60, {}, " \x1b[41;97mL60\x1b[0m \x1b[2;40ms\x1b[0m \x1b[37mm\x1b[0m"},
      {33, {}, " \x1b[103;30mL33\x1b[0m \x1b[2;40ms\x1b[0m \x1b[37mm\x1b[0m"},
  };
  for (const auto& c : cases) {
    log_format::StringWriter w;
    EXPECT_TRUE(log_format::format_log_content(w, c.level, "s", "m", c.fields));
    EXPECT_EQ(w.out, c.want) << int(c.level);
  }
  // A reset inside a piece is followed by the piece's codes again.
  log_format::StringWriter w;
  log_format::format_log_content(w, 40, "s", "x\x1b[0my", {});
  EXPECT_NE(w.out.find("\x1b[37mx\x1b[0m\x1b[37my\x1b[0m"), std::string::npos);

  // Accepts three writes and refuses from the fourth on, which falls right after the level letter;
  // the formatter must report that as false.
  struct Failing : log_format::TextWriter {
    int left = 3;
    std::string out;
    bool write(std::string_view t) override {
      if (left-- <= 0) return false;
      out.append(t);
      return true;
    }
  } f;
  EXPECT_FALSE(log_format::format_log_content(f, 20, "s", "m", {}));
  EXPECT_EQ(f.out, " \x1b[1;32mI");
}

}  // namespace
}  // namespace vorn::db
