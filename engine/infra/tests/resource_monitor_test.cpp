/*
 * Checks the memory figures a process reads about itself and its control group, from parsing raw
 * text up to the monitor that keeps a peak and logs it. Tests that need files write small proc and
 * sys entries into a FixtureTree and pass its roots to the reader, so the result depends on those
 * entries and not on the machine. Failures are compared as text taken from the error chain. Tests
 * that use the real machine can only ask for positive values, matching process ids or one of the
 * known errors.
 */
#include "infra/resource_monitor.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "fixture_tree.h"

namespace vorn::infra {
namespace {

using std::chrono::hours;
using testing::FixtureTree;

// Turns the outcome of fn into one string, so success and failure can be checked by the same
// comparison. Only Error is caught; an exception of another type leaves this helper and fails the
// test through gtest.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.chain();
  }
  return "<no error>";
}

TEST(SmapsRollup, Table) {
  struct Case {
    const char* label;
    std::string_view text;
    int32_t rss, priv, shared;
  };
  // In the first row private is 8 + 200 = 208 and shared is 1600 + 4 = 1604, while the Pss line
  // counts toward nothing. A number too large for int32_t, such as 99999999999, is dropped like
  // other garbage, but a sum of two valid numbers may wrap: 2147483647 + 1 gives INT32_MIN.
  const Case cases[] = {
      {"kernel form",
       "556e1a5cf000-7ffd4fe68000 ---p 00000000 00:00 0    [rollup]\nRss:                1812 kB\nPss:  178 kB\n"
       "Shared_Clean:       1600 kB\nShared_Dirty:          4 kB\nPrivate_Clean:         8 kB\nPrivate_Dirty:       200 kB\n",
       1812, 208, 1604},
      {"two Rss lines add up", "Rss: 5 kB\nRss: 7 kB\n", 12, 0, 0},
      {"signs", "Rss: +5 kB\nShared_Clean: -2 kB\n", 5, 0, -2},
      {"no unit, no line end", "Rss:   42", 42, 0, 0},
      {"garbage adds nothing", "Rss: x kB\nRss: +\nRss: \nRss: 99999999999 kB\nRss: +-1\n", 0, 0, 0},
      {"key is case-sensitive", "rss: 5 kB\nRSS: 5 kB\n", 0, 0, 0},
      {"key needs the colon", "Rss 5 kB\n", 0, 0, 0},
      {"sums wrap instead of trapping", "Rss: 2147483647\nRss: 1\n", INT32_MIN, 0, 0},
      {"empty", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SmapsRollup m = parse_smaps_rollup(c.text);
    EXPECT_EQ(m.rss_kb, c.rss);
    EXPECT_EQ(m.private_kb, c.priv);
    EXPECT_EQ(m.shared_kb, c.shared);
  }
}

// Every prefix and every single-byte change of a real rollup parses without harm, and a
// prefix never counts more than the whole.
TEST(SmapsRollup, TruncationAndByteFlipSweep) {
  const std::string text =
      "556e1a5cf000-7ffd4fe68000 ---p 00000000 00:00 0    [rollup]\nRss:    1812 kB\nShared_Clean: 1600 kB\n"
      "Private_Dirty: 200 kB\n";
  // The bound is inclusive so that the full text is parsed too. A cut inside the number leaves a
  // shorter one, for example "Rss:    18" gives 18, which is why the total can only stay at or
  // below 1812.
  for (size_t n = 0; n <= text.size(); ++n) {
    SmapsRollup m = parse_smaps_rollup(std::string_view(text).substr(0, n));
    EXPECT_LE(m.rss_kb, 1812);
    EXPECT_GE(m.rss_kb, 0);
  }
  for (size_t i = 0; i < text.size(); ++i) {
    std::string flipped = text;
    // XOR with a non-zero constant changes the byte at every position; '1' (0x31) becomes 'k'
    // (0x6B), and a line feed becomes 'P', which joins two lines. No value is checked, since a
    // changed digit or key may rightly alter the sums.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    (void)parse_smaps_rollup(flipped);
  }
}

TEST(Snapshot, MemoryDetailOnlyWhenAsked) {
  FixtureTree t;
  t.write("proc/self/smaps_rollup", "Rss: 10 kB\nPrivate_Dirty: 3 kB\nShared_Clean: 4 kB\n");
  auto m = ResourceMonitor::create(hours(1), t.roots());
  // The rollup file exists and says 10 kB, so a zero here shows that the detail was not requested,
  // not that it was missing.
  ResourceSnapshot bare = m.snapshot(false);
  EXPECT_EQ(bare.rss_kb, 0);
  EXPECT_EQ(bare.pid, getpid());
  ResourceSnapshot full = m.snapshot(true);
  EXPECT_EQ(full.rss_kb, 10);
  EXPECT_EQ(full.private_kb, 3);
  EXPECT_EQ(full.shared_kb, 4);
  // Equality is allowed because two clock readings taken this close together may be the same.
  EXPECT_GE(full.monotonic, bare.monotonic);

  FixtureTree empty;
  EXPECT_EQ(ResourceMonitor::create(hours(1), empty.roots()).snapshot(true).rss_kb, 0);  // unreadable: zeros
  EXPECT_GT(ResourceMonitor::create(hours(1)).snapshot(true).rss_kb, 0);                 // this machine
  EXPECT_GT(m.page_size_kb(), 0u);
}

TEST(Snapshot, ConcurrentSnapshotsOfOneMonitor) {
  // The monitor is const and shared by reference, so snapshot must work on one object from several
  // threads with no locking by the caller.
  const auto m = ResourceMonitor::create(hours(1));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Of the 200 calls in each thread, those at j = 0, 50, 100 and 150 ask for memory detail, so
      // detailed and bare snapshots overlap.
      for (int j = 0; j < 200; ++j) EXPECT_EQ(m.snapshot(j % 50 == 0).pid, getpid());
    });
  for (auto& t : threads) t.join();
}

TEST(PeakMem, RisesOnlyAndLogsOncePerInterval) {
  // The sink is created before the monitor and lives to the end of the test, so it also collects
  // the messages of the second monitor below.
  log::CaptureSink logs;
  auto m = ResourceMonitor::create(hours(1));
  m.update_peak_mem("a", " +2097152\n");  // the first update logs at once
  m.update_peak_mem("b", "1048576");      // lower: kept, and within the interval: no log
  m.update_peak_mem("c", "garbage");
  m.update_peak_mem("d", "");
  // 2097152 is the value from "a": the surrounding space, the plus sign and the line end are
  // accepted, and neither a lower value, garbage nor empty text moves the peak.
  EXPECT_EQ(m.peak_mem(), 2097152u);
  // An explicit log call ignores the one-hour interval and prints the source text it is given,
  // here empty. It accounts for the second message, and 2097152 / 1048576 is the 2.0 MB shown in
  // both.
  m.log("");
  EXPECT_EQ(logs.messages(log::Level::Info),
            (std::vector<std::string>{"Cgroup peak memory: 2.0 MB (read: a)", "Cgroup peak memory: 2.0 MB (read: )"}));

  auto zero = ResourceMonitor::create(std::chrono::nanoseconds(0));
  zero.update_peak_mem("x", "1");
  zero.update_peak_mem("y", "1");  // interval 0: every update logs
  // Two messages from the first monitor plus two from this one; the second update logs although
  // its value 1 does not raise the peak.
  EXPECT_EQ(logs.messages(log::Level::Info).size(), 4u);
}

// Control-group trees: version 2 with and without memory.peak, version 1 only, hybrid.
TEST(CgroupPeakMem, Hierarchies) {
  struct Case {
    const char* label;
    std::string_view cgroup;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::string error;      // empty: success
    uint64_t peak;
    std::string_view source;  // file named in the log line
  };
  // A cgroup text without a "0::" line is a parse error, while "0::/" with no memory file under it
  // ends as a missing file. In the row with two unified lines, /gone has no files, so the search
  // goes on to /job. A value such as "max" is not an error: the peak stays 0 and the log line is
  // still written.
  const Case cases[] = {
      {"v2 peak", "0::/job\n", {{"sys/fs/cgroup/job/memory.peak", "3145728\n"}, {"sys/fs/cgroup/job/memory.current", "1\n"}},
       "", 3145728, "/fs/cgroup/job/memory.peak"},
      {"v2 without peak", "0::/job\n", {{"sys/fs/cgroup/job/memory.current", "1048576\n"}}, "", 1048576,
       "/fs/cgroup/job/memory.current"},
      {"v1 only", "4:memory:/ci\n1:cpu:/\n", {}, "Cannot parse cgroup memory", 0, ""},
      {"hybrid", "4:memory:/ci\n0::/\n", {}, "No such file or directory", 0, ""},
      {"second line readable", "0::/gone\r\n0::/job\r\n", {{"sys/fs/cgroup/job/memory.peak", "5\n"}}, "", 5,
       "/fs/cgroup/job/memory.peak"},
      {"unparseable value leaves the peak", "0::/job\n", {{"sys/fs/cgroup/job/memory.peak", "max\n"}}, "", 0,
       "/fs/cgroup/job/memory.peak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree t;
    t.write_cgroup(c.cgroup, c.files);
    log::CaptureSink logs;
    auto m = ResourceMonitor::create(hours(1), t.roots());
    std::string err = error_text([&] { m.update_cgroup_peak_mem(); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>");
      // ASSERT rather than EXPECT, because the next check reads element 0 and the test must stop
      // if there is none.
      ASSERT_EQ(logs.messages(log::Level::Info).size(), 1u);
      // The expected source is the fixture's own sys path joined with the row's suffix, so the log
      // must name the file actually read and not, say, memory.current when memory.peak was used.
      EXPECT_NE(logs.messages(log::Level::Info)[0].find(fmt::format("(read: {}{})", t.path("sys"), c.source)),
                std::string::npos)
          << logs.messages(log::Level::Info)[0];
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    EXPECT_EQ(m.peak_mem(), c.peak);
  }
  FixtureTree none;
  auto m = ResourceMonitor::create(hours(1), none.roots());
  std::string err = error_text([&] { m.update_cgroup_peak_mem(); });
  // rfind with position 0 tests for a prefix; the system's wording after it is left open.
  EXPECT_EQ(err.rfind("Reading self cgroup: ", 0), 0u) << err;
}

TEST(CgroupMemoryCurrent, Table) {
  struct Case {
    const char* label;
    std::string_view cgroup;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::string want;  // value or error chain
  };
  // The plus sign is taken off before the digits are read, so a lone "+" reports an empty string.
  // 18446744073709551616 is one more than uint64_t can hold. Unlike the peak update, this reader
  // gives the same error for the hybrid and the version 1 layouts.
  const Case cases[] = {
      {"v2", "0::/job\n", {{"sys/fs/cgroup/job/memory.current", " +12\n"}}, "12"},
      {"first readable line", "0::/gone\n0::/job\n", {{"sys/fs/cgroup/job/memory.current", "7"}}, "7"},
      {"empty value", "0::/job\n", {{"sys/fs/cgroup/job/memory.current", "\n"}},
       "parsing memory.current: cannot parse integer from empty string"},
      {"lone plus", "0::/job\n", {{"sys/fs/cgroup/job/memory.current", "+"}},
       "parsing memory.current: cannot parse integer from empty string"},
      {"overflow", "0::/job\n", {{"sys/fs/cgroup/job/memory.current", "18446744073709551616"}},
       "parsing memory.current: number too large to fit in target type"},
      {"hybrid", "4:memory:/ci\n0::/\n", {}, "no readable memory.current for self cgroup"},
      {"v1 only", "4:memory:/ci\n", {}, "no readable memory.current for self cgroup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree t;
    t.write_cgroup(c.cgroup, c.files);
    std::string got;
    try {
      got = std::to_string(read_cgroup_memory_current(t.roots()));
    } catch (const Error& e) {
      got = e.chain();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProcessRss, Table) {
  struct Case {
    const char* label;
    std::string_view status;  // empty: no file
    std::string want;
  };
  // The unit is removed before parsing, even when repeated, so "1x kB" is reported as "1x". VmPeak
  // and RssAnon must not be taken for VmRSS, and a second VmRSS line is ignored. A status without
  // VmRSS has its own error, apart from a value that fails to parse.
  const Case cases[] = {
      {"kernel form", "Name:\tx\nVmPeak:\t 9 kB\nVmRSS:\t   12345 kB\nRssAnon: 1 kB\n", "12345"},
      {"plus, repeated unit", "VmRSS: +12 kB kB\n", "12"},
      {"first line wins", "VmRSS: 1 kB\nVmRSS: 2 kB\n", "1"},
      {"empty value", "VmRSS:\n", "parsing VmRSS of pid 42: \"\": cannot parse integer from empty string"},
      {"not a number", "VmRSS: 1x kB\n", "parsing VmRSS of pid 42: \"1x\": invalid digit found in string"},
      {"overflow", "VmRSS: 99999999999999999999 kB\n",
       "parsing VmRSS of pid 42: \"99999999999999999999\": number too large to fit in target type"},
      {"no VmRSS (kernel thread)", "Name:\tkthreadd\n", "no VmRSS in /proc/42/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree t;
    t.write("proc/42/status", c.status);
    std::string got;
    try {
      got = std::to_string(read_process_rss_kb(42, t.roots()));
    } catch (const Error& e) {
      got = e.chain();
    }
    EXPECT_EQ(got, c.want);
  }
  // With no status file at all the error must name the path as /proc/42/status, not the fixture's
  // directory.
  FixtureTree none;
  std::string err = error_text([&] { read_process_rss_kb(42, none.roots()); });
  EXPECT_EQ(err.rfind("reading /proc/42/status: ", 0), 0u) << err;
}

TEST(MaxMemory, LimitOnlyWhenNonZeroAndSmaller) {
  struct Case {
    const char* label;
    std::string_view limit;
    uint64_t want;
  };
  const Case cases[] = {
      {"smaller limit", "1024\n", 1024},
      {"limit 0 means none", "0\n", 4096},
      {"larger limit", "999999\n", 4096},
      {"max", "max\n", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree t;
    // 4 kB is 4 * 1024 = 4096 bytes, the result whenever the limit does not apply. Of the limits,
    // only 1024 is both non-zero and below that; 999999 is larger and "max" is no number.
    t.write("proc/meminfo", "MemTotal: 4 kB\n");
    t.write("proc/self/cgroup", "0::/job\n");
    t.write("sys/fs/cgroup/job/memory.max", c.limit);
    EXPECT_EQ(get_max_memory(t.roots()), c.want);
  }
}

// This machine: whichever files its hierarchy lacks give the errors above, the rest values.
TEST(ThisMachine, ReadersGiveValuesOrThePartsErrors) {
  EXPECT_GT(read_process_rss_kb(static_cast<uint32_t>(getpid())), 0u);
  EXPECT_GT(get_max_memory(), 0u);
  try {
    EXPECT_GT(read_cgroup_memory_current(), 0u);
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no readable memory.current for self cgroup");
  }
  auto m = ResourceMonitor::create(hours(1));
  // IoError is caught ahead of Error, because a handler for the general type placed first would
  // take it as well and compare the wrong text.
  try {
    m.update_cgroup_peak_mem();
    EXPECT_GT(m.peak_mem(), 0u);
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::NotFound) << e.message();  // hybrid: "0::/" has no memory files
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Cannot parse cgroup memory");  // version 1 only
  }
}

}  // namespace
}  // namespace vorn::infra
