// Coverage statistics: reports from the counters, the hot-unit table, merging per label, the
// log lines byte for byte and the report's message form.
#include <gtest/gtest.h>

#include "base/msg_codec.h"
#include "log_capture.h"
#include "merge_fixture.h"
#include "run/coverage_stats.h"
#include "sweep.h"

namespace vorn::run {
namespace {

using testing::LogCapture;

// The capture must exist before log_coverage_stats runs, since the lines are taken from it
// afterwards. The reports go in as one list, so the tests also see how reports of one label are
// merged and how labels are ordered.
std::vector<std::string> logged(const std::vector<CoverageStatsReport>& reports, bool enabled = true) {
  LogCapture logs;
  log_coverage_stats(enabled, reports);
  return logs.take();
}

// Stands for a single process, so the process count in a merged line equals the number of reports
// that went into it. Counters not set here keep their defaults, which the expected lines show as
// 0.
CoverageStatsReport report(std::string label, uint64_t uptime_ms, uint64_t callback_ms) {
  CoverageStatsReport r;
  r.label = std::move(label);
  r.processes = 1;
  r.uptime_ms = uptime_ms;
  r.probe_callback_ms = callback_ms;
  return r;
}

// Sequence numbers count the reports of one CoverageStats, whatever the label: the first report
// gets 0 and the second, made under another label, gets 1.
TEST(CoverageStats, FreshReport) {
  CoverageStats s;
  EXPECT_EQ(s.stats_id().size(), 36u);
  CoverageStatsReport r = s.create_report("test workers");
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.processes, 1u);
  EXPECT_EQ(r.stats_id, s.stats_id());
  EXPECT_TRUE(r.hot_units.empty());
  // The counters are unsigned, so one sum of 0 stands for four separate checks.
  EXPECT_EQ(r.probe_calls + r.collector_changes + r.probe_callback_ms + r.lock_held_ms, 0u);
  EXPECT_EQ(s.create_report("x").seq, 1u);

  // A fixed uptime keeps the expected text independent of how long the test ran. Zero is also the
  // edge case of the percentage: it must come out as 0.0000% although there is no uptime to divide
  // by.
  r.uptime_ms = 0;
  EXPECT_EQ(logged({r}),
            (std::vector<std::string>{
                "INFO Coverage stats test workers: collector changes 0 (promotions 0, demotions 0), 0ms, max 0us; "
                "peaks: collectors 0, seen entries 0, 0 bytes",
                "INFO Coverage stats test workers: 1 processes, 0s up; probe calls 0 (already hit 0, while loading 0, "
                "first hits 0, probe off by the hit 0, no collector 0, probe already off 0, one-time 0), ~0ms in "
                "probe callbacks (0.0000% of uptime); probes switched on 0, off 0; requests 0; flushes 0 (sent 0, 0 "
                "bytes), coverage lock held 0ms, max 0ms; hottest already-hit functions: "}));
}

// Callback time is an estimate: the average of the timed calls multiplied by the number of calls.
// Here 3001 ns / 2 gives 1500 ns, and 1500 ns * 2,000,000 calls gives 3000 ms. Multiplying before
// dividing would give 3001 ms, so the numbers pin the order of the two steps.
TEST(CoverageStats, DerivedFields) {
  CoverageStats s;
  CoverageStats::add(s.probe_calls, 2'000'000);
  EXPECT_EQ(s.create_report("l").probe_callback_ms, 0u);  // nothing timed
  CoverageStats::add(s.timed_calls, 2);
  CoverageStats::add(s.timed_ns, 3001);  // average 1500 (taken first)
  // Conversions round down: 2,999,999 ns is reported as 2 ms, and the maximum of 1999 ns below as
  // 1 us.
  CoverageStats::add(s.collector_change_ns, 2'999'999);
  CoverageStats::raise(s.collector_change_max_ns, 1999);
  // The smaller value must not replace the maximum; had it done so, the report would say 0 us.
  CoverageStats::raise(s.collector_change_max_ns, 5);
  // With a single flush, the total and the maximum must be the same number, which allows an exact
  // check of a time that varies from run to run.
  FlushLockTimer(s).finish();
  const CoverageStatsReport r = s.create_report("l");
  EXPECT_EQ(r.probe_callback_ms, 3000u);
  EXPECT_EQ(r.collector_change_ms, 2u);
  EXPECT_EQ(r.collector_change_max_us, 1u);
  EXPECT_EQ(s.lock_held_ns.load(), s.lock_held_max_ns.load());
  // Without statistics there is no timer at all, so a caller has to check the optional before it
  // calls finish. The real timer below raises the timed calls from 2 to 3; it runs after the
  // report is made, so it can't shift the average.
  auto none = ProbeCallTimer::start(nullptr);
  EXPECT_FALSE(none.has_value());
  ProbeCallTimer::start(&s)->finish();
  EXPECT_EQ(s.timed_calls.load(), 3u);
}

// One sample counts for 1024 hits. After the first 17 samples slot 1 holds 2048 and the other
// fifteen hold 1024. The new unit then takes over slot 0 with the inherited 1024 plus its own
// 1024, which makes 2048.
TEST(CoverageStats, HotUnitTable) {
  using namespace pgraph;
  using namespace pgraph::merge_testing;
  PGraph g{graph_serde::StableAlloc::create(), test_job()};
  SourceModuleCore* m =
      add_source_module(g, add_env(g), {"pkg.m", "pkg/m.py", std::vector<uint8_t>(18, kUnitFunction), {}, 0});
  CoverageStats s;
  // Sixteen units, the second one sampled twice: the table is full.
  for (size_t i = 0; i < 16; ++i) s.record_hot_unit(unit(m, i));
  s.record_hot_unit(unit(m, 1));
  // The 17th takes the first slot with the smallest count (slot 0) and inherits its count.
  s.record_hot_unit(unit(m, 16));
  const CoverageStatsReport r = s.create_report("l");
  ASSERT_EQ(r.hot_units.size(), 16u);
  EXPECT_EQ(r.hot_units[0], (std::pair<std::string, uint64_t>{fmt::format("pkg.m:{}", unit(m, 16)->start_line), 2048}));
  EXPECT_EQ(r.hot_units[1].second, 2048u);
  EXPECT_EQ(r.hot_units[2].second, 1024u);
}

// Reports a and b share a label and are merged although c stands between them. Uptimes add up
// (1500 + 2600 = 4100 ms, shown as 4s), while maxima keep the larger value (7us, 9ms). Hot units
// are added by name before sorting: m:1 gets 1024 + 4096 = 5120 and so passes m:2 with 4096.
TEST(CoverageStats, MergeAndLogPerLabel) {
  CoverageStatsReport a = report("test workers", 1500, 0);
  a.hot_units = {{"m:1", 1024}, {"m:2", 4096}};
  a.collector_change_max_us = 7;
  a.lock_held_max_ms = 3;
  CoverageStatsReport b = report("test workers", 2600, 0);
  b.hot_units = {{"m:1", 4096}};
  b.collector_change_max_us = 2;
  b.lock_held_max_ms = 9;
  b.lock_held_ms = 9;
  CoverageStatsReport c = report("master", 1000, 1);  // exactly 0.1 %: no warning
  const auto lines = logged({a, c, b});
  ASSERT_EQ(lines.size(), 4u);
  // The master's report spends more time in callbacks: it comes first.
  EXPECT_EQ(lines[1],
            "INFO Coverage stats master: 1 processes, 1s up; probe calls 0 (already hit 0, while loading 0, first hits "
            "0, probe off by the hit 0, no collector 0, probe already off 0, one-time 0), ~1ms in probe callbacks "
            "(0.1000% of uptime); probes switched on 0, off 0; requests 0; flushes 0 (sent 0, 0 bytes), coverage lock "
            "held 0ms, max 0ms; hottest already-hit functions: ");
  EXPECT_EQ(lines[2],
            "INFO Coverage stats test workers: collector changes 0 (promotions 0, demotions 0), 0ms, max 7us; peaks: "
            "collectors 0, seen entries 0, 0 bytes");
  EXPECT_EQ(lines[3],
            "INFO Coverage stats test workers: 2 processes, 4s up; probe calls 0 (already hit 0, while loading 0, "
            "first hits 0, probe off by the hit 0, no collector 0, probe already off 0, one-time 0), ~0ms in probe "
            "callbacks (0.0000% of uptime); probes switched on 0, off 0; requests 0; flushes 0 (sent 0, 0 bytes), "
            "coverage lock held 9ms, max 9ms; hottest already-hit functions: m:1 >=5120, m:2 >=4096");

  // When switched off, one line replaces the reports, even though one was passed in.
  EXPECT_EQ(logged({a}, false), std::vector<std::string>{"INFO Coverage stats are off"});
}

// Beyond their bounds, one line each, at info level: the log file has them, not the console.
TEST(CoverageStats, Warnings) {
  // 2 ms of 1000 ms is 0.2%, twice the bound.
  CoverageStatsReport r = report("app", 1000, 2);
  r.lock_held_max_ms = 51;
  auto lines = logged({r});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "INFO Coverage stats app: probe callbacks take 0.2000% of uptime, above 0.1000%");
  EXPECT_EQ(lines[3], "INFO Coverage stats app: a flush held the coverage lock 51ms, above 50ms");
  // A value equal to the bound gives no warning, so the two regular lines are left.
  r.lock_held_max_ms = 50;
  r.probe_callback_ms = 0;
  EXPECT_EQ(logged({r}).size(), 2u);

  // At most ten hot units, largest first.
  r.hot_units.clear();
  // Added in ascending order, so the expected line shows the sorting as well as the cut: u:11 with
  // 12 * 1024 = 12288 comes first, and u:0 and u:1 are dropped.
  for (int i = 0; i < 12; ++i) r.hot_units.emplace_back(fmt::format("u:{}", i), 1024 * (i + 1));
  lines = logged({r});
  EXPECT_TRUE(lines[1].ends_with("functions: u:11 >=12288, u:10 >=11264, u:9 >=10240, u:8 >=9216, u:7 >=8192, u:6 "
                                 ">=7168, u:5 >=6144, u:4 >=5120, u:3 >=4096, u:2 >=3072"))
      << lines[1];
}

TEST(CoverageStats, MessageForm) {
  CoverageStats s;
  CoverageStats::add(s.probe_calls, 300);
  CoverageStats::add(s.bytes_sent, 1 << 20);
  CoverageStatsReport r = s.create_report("test workers");
  // The second entry covers an empty name with a zero count, which must survive the round trip
  // too.
  r.hot_units = {{"pkg.m:3", 2048}, {"", 0}};
  const std::vector<uint8_t> bytes = encode_msg(r);
  EXPECT_EQ(decode_msg_exact<CoverageStatsReport>(bytes), r);
  scheduler::testing::sweep_decoder<CoverageStatsReport>(
      bytes, [](std::span<const uint8_t> b) { return decode_msg_exact<CoverageStatsReport>(b); });
}

}  // namespace
}  // namespace vorn::run
