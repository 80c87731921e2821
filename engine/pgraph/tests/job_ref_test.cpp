/*
 * Pins the text that JobRef::fmt_age gives for the time between start_time and a "now" passed in
 * by the caller, and checks that a baseline report takes its own copy of a job. No case reads the
 * real clock for an age, so the results are repeatable.
 */
#include "pgraph/job_ref.h"

#include <gtest/gtest.h>

namespace vorn::pgraph {
namespace {

using std::chrono::seconds;

TEST(JobRef, FmtAgeThresholds) {
  // The 123 ns cancel out in now - start_time, so the 60 s case is exactly 60 s although neither
  // instant falls on a whole second.
  const UtcTime now = UtcTime(seconds(1'700'000'000)) + std::chrono::nanoseconds(123);
  struct Case {
    const char* label;
    int64_t age_s;
    const char* text;
  } cases[] = {
      {"0s", 0, "0m ago"},
      {"59s", 59, "0m ago"},
      {"60s", 60, "1m ago"},
      {"3599s", 3599, "59m ago"},
      {"3600s", 3600, "1h ago"},
      {"30 hours", 30 * 3600, "30h ago"},
      {"172799s", 172799, "47h ago"},
      {"172800s", 172800, "2d ago"},
      {"50 hours", 50 * 3600, "2d ago"},
      {"90s in the future", -90, "-1m ago"},
      {"30s in the future", -30, "0m ago"},
      {"two hours in the future", -7200, "-120m ago"},
  };
  // Minutes run up to 3599 s, hours up to 172799 s, then days: 50 h is 180000 s, and 180000 /
  // 86400 truncates to 2. Negative ages stay below the first threshold, so two hours ahead reads
  // in minutes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    JobRef j;
    j.start_time = now - seconds(c.age_s);
    EXPECT_EQ(j.fmt_age(now), c.text);
  }
  // Partial seconds are truncated toward zero: 59.9 s is 59 s.
  JobRef j;
  j.start_time = now - std::chrono::milliseconds(59'900);
  EXPECT_EQ(j.fmt_age(now), "0m ago");
  j.start_time = now - std::chrono::milliseconds(3'599'999);
  EXPECT_EQ(j.fmt_age(now), "59m ago");
  // The epoch default reads in days; the earliest storable instant does not overflow.
  j.start_time = UtcTime{};
  EXPECT_EQ(j.fmt_age(UtcTime(seconds(86400 * 3))), "3d ago");
  // The two instants are 2^64 - 1 ns apart, more than a signed 64-bit count holds. In seconds that
  // is about 18446744073, and divided by 86400 it truncates to 213503.
  j.start_time = UtcTime(std::chrono::nanoseconds(INT64_MIN));
  EXPECT_EQ(j.fmt_age(UtcTime(std::chrono::nanoseconds(INT64_MAX))), "213503d ago");
}

TEST(BaselineReport, CopiesTheJobIntoTheArena) {
  auto arena = graph_serde::StableAlloc::create();
  JobRef job;
  job.id = Uuid::new_v4();
  job.pretty_id = "J-1";
  job.branch = "main";
  BaselineReport r = BaselineReport::create(*arena, job);
  EXPECT_EQ(*r.job, job);
  // A report that merely pointed at the caller's job would pass the equality check above.
  EXPECT_NE(r.job.get(), &job);
  job.branch = "other";
  EXPECT_EQ(r.job->branch, "main");
  EXPECT_EQ(r.tests + r.passed + r.failed + r.not_taken + r.reusable_required + r.same_hash_modules +
                r.same_units_modules + r.changes + r.not_reusable,
            0u);
}

}  // namespace
}  // namespace vorn::pgraph
