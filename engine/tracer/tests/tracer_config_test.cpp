// Tracer settings from the environment, their five-byte form, and the usage arithmetic.
#include "tracer/tracer_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/msg_codec.h"
#include "tracer/usage.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;

// Sets (or, with nullopt, unsets) variables and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied into a string before the variable is changed, since setenv may
      // invalidate the pointer that getenv returned.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    // A variable that was not set before is unset again, not set to an empty string: an empty
    // VORN_TRACE already changes the level, as the table below shows.
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(TracerConfig, LevelsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> trace, debug;
    std::optional<uint8_t> given;
    uint8_t level, secondary;
  };
  // The byte 0xff cannot occur in UTF-8. A variable holding it is treated as if it were unset.
  const std::string bad = "\xff";
  const Case cases[] = {
      {"nothing (a test's child process)", {}, {}, {}, 30, 50},
      {"given", {}, {}, 10, 10, 10},
      {"given a run's default", {}, {}, 30, 30, 50},
      {"given -vv", {}, {}, 20, 20, 50},
      {"trace 1", "1", "1", {}, 5, 5},
      {"trace other", "0", "1", 5, 10, 10},
      {"trace empty", "", {}, {}, 10, 10},
      {"trace not utf-8", bad, "1", {}, 10, 10},
      {"debug 1", {}, "1", {}, 10, 10},
      {"debug other resets", {}, "yes", 5, 30, 50},
      {"debug not utf-8", {}, bad, 5, 5, 5},
      {"both not utf-8", bad, bad, {}, 30, 50},
  };
  // VORN_TRACE wins over VORN_DEBUG, and both win over the given level. Trace "1" gives 5 and
  // other text gives 10; debug "1" gives 10 and other text goes back to 30, even when 5 was given.
  // In these cases the secondary level equals the first at 5 and 10, and is 50 at 20 and 30.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"VORN_TRACE", c.trace}, {"VORN_DEBUG", c.debug}});
    const TracerConfig cfg = TracerConfig::create(c.given);
    EXPECT_EQ(cfg.console_level, c.level);
    EXPECT_EQ(cfg.secondary_console_level, c.secondary);
    EXPECT_TRUE(cfg.capture_console);
    EXPECT_TRUE(cfg.send_telemetry);
  }
}

TEST(TracerConfig, AbsoluteTimestampsOnlyForOne) {
  for (const auto& [value, expected] : std::map<std::optional<std::string>, bool>{
           {std::nullopt, false}, {"1", true}, {"true", false}, {"", false}}) {
    // create also reads the two level variables, so they are unset to keep the surrounding
    // environment out of the test.
    ScopedEnv env({{"VORN_LOGGER_ABS", value}, {"VORN_TRACE", std::nullopt}, {"VORN_DEBUG", std::nullopt}});
    EXPECT_EQ(TracerConfig::create().logger_abs, expected) << value.value_or("unset");
  }
}

TEST(TracerConfig, FiveBytes) {
  TracerConfig c;
  c.console_level = 5;
  c.secondary_console_level = 50;
  c.logger_abs = true;
  c.send_telemetry = false;
  const std::vector<uint8_t> bytes = encode_msg(c);
  // The leading byte is a flag this test leaves at its default, 1. The four fields set above
  // follow in order: 5, 50, 1 and 0.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 5, 50, 1, 0}));
  EXPECT_EQ(decode_msg_exact<TracerConfig>(bytes), c);
  EXPECT_EQ(encode_msg(TracerConfig{}), (std::vector<uint8_t>{1, 30, 50, 0, 1}));
  // Every cut is refused, as is a flag byte other than 0 or 1.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(decode_msg_exact<TracerConfig>(std::span(bytes).first(n)), IoError) << n;
  }
  EXPECT_THROW(decode_msg_exact<TracerConfig>(std::vector<uint8_t>{2, 5, 50, 1, 0}), IoError);
  // A sixth byte after a complete config is refused too, because the exact decode must use up its
  // whole input.
  EXPECT_THROW(decode_msg_exact<TracerConfig>(std::vector<uint8_t>{1, 5, 50, 1, 0, 0}), IoError);
}

// CPU times are given in microseconds and split for timeval: 1'000'001 becomes 1 s and 1 us. The
// monotonic time is in nanoseconds.
infra::ResourceSnapshot snap(int32_t pid, int64_t mono_ns, long user_us, long sys_us, long in, long out, long maxrss,
                             int32_t priv, int32_t shared) {
  infra::ResourceSnapshot s;
  s.pid = pid;
  s.monotonic = steady_clock::time_point(nanoseconds(mono_ns));
  s.usage.ru_utime = timeval{user_us / 1'000'000, user_us % 1'000'000};
  s.usage.ru_stime = timeval{sys_us / 1'000'000, sys_us % 1'000'000};
  s.usage.ru_inblock = in;
  s.usage.ru_oublock = out;
  s.usage.ru_maxrss = maxrss;
  s.private_kb = priv;
  s.shared_kb = shared;
  return s;
}

TEST(AddUsageDelta, ChargesTheSpan) {
  db::Span s = db::Span::create("t", "n");
  s.elapsed = 1;
  s.cpu = 2;
  s.iops = 4'294'967'295u;   // wraps
  s.rss_private_delta = -5;
  const auto a = snap(7, 1'000, 999'999, 10, 3, 4, 1000, 500, 100);
  const auto b = snap(7, 3'500, 1'000'001, 1'000'010, 5, 6, 1200, 300, 160);
  // Totals are added to what the span already holds, while self values are the bare difference.
  // Elapsed: 3500 - 1000 = 2500, plus the earlier 1 is 2501. Private memory: 300 - 500 = -200,
  // plus -5 is -205.
  add_usage_delta(s, a, b);
  EXPECT_EQ(s.elapsed, 2'501u);
  EXPECT_EQ(s.self_elapsed, 2'500u);
  EXPECT_EQ(s.cpu, 2u + 2'000u);  // 0.999999 s to 1.000001 s
  EXPECT_EQ(s.self_cpu, 2'000u);
  EXPECT_EQ(s.kcpu, 1'000'000'000u);
  // Two reads and two writes make 4 operations; added to the largest 32-bit value they wrap round
  // to 3.
  EXPECT_EQ(s.iops, 3u);
  EXPECT_EQ(s.self_iops, 4u);
  EXPECT_EQ(s.rss_private_delta, -205);
  EXPECT_EQ(s.rss_shared_delta, 60);
  EXPECT_EQ(s.rss_peak_delta, 200);
  // Across a fork only the wall time counts.
  db::Span f = db::Span::create("t", "n");
  // The pid changes from 7 to 8, so the two sets of counters belong to different processes and
  // their differences mean nothing. Only 2000 - 1000 = 1000 ns of elapsed time is charged.
  add_usage_delta(f, a, snap(8, 2'000, 5'000'000, 5'000'000, 50, 60, 9000, 9000, 9000));
  EXPECT_EQ(f.elapsed, 1'000u);
  EXPECT_EQ(f.self_elapsed, 1'000u);
  EXPECT_EQ(f.cpu, 0u);
  EXPECT_EQ(f.kcpu, 0u);
  EXPECT_EQ(f.iops, 0u);
  EXPECT_EQ(f.rss_peak_delta, 0);
  // The i32 memory columns wrap too.
  db::Span w = db::Span::create("t", "n");
  w.rss_shared_delta = 2'147'483'647;
  add_usage_delta(w, snap(1, 0, 0, 0, 0, 0, 0, 0, 0), snap(1, 0, 0, 0, 0, 0, 0, 0, 1));
  // One more than the largest value wraps to the smallest. It is written as a subtraction because
  // 2147483648 does not fit an int before the minus sign is applied.
  EXPECT_EQ(w.rss_shared_delta, -2'147'483'647 - 1);
}

TEST(ProcessStart, SetBeforeMain) {
  // The time is read before process_start is called, so a start time taken only at the first call
  // would come out later than now.
  const auto now = system_clock::now();
  EXPECT_LE(process_start(), now);
  EXPECT_GT(process_start(), now - hours(1));
  EXPECT_EQ(process_start(), process_start());
}

}  // namespace
}  // namespace vorn::tracer
