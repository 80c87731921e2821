/*
 * Checks the parsers for process, cgroup and memory text, then the readers that find those texts
 * under proc and sys roots. Parsers get literal strings and answer bad input with an empty
 * optional; readers get a FixtureTree or the real machine. Missing or unreadable limits count as
 * no limit, and broken process entries are skipped, whereas read_file reports a missing file by
 * throwing.
 */
#include "infra/sysinfo.h"

#include "base/file_io.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "fixture_tree.h"

namespace vorn::infra {
namespace {

using testing::FixtureTree;

TEST(ParseProcStat, Table) {
  struct Case {
    const char* label;
    std::string_view text;
    bool ok;
    uint32_t pid;
    std::optional<uint32_t> ppid;
    ProcessState state;
    std::string_view name;
  };
  // The name runs from the first "(" to the last ")", because a process may put parentheses in its
  // own name. In "300 (x) S 1 ) R 55 1 1" the name is therefore "x) S 1 " and the parent is 55,
  // not the 1 inside the name. Rows that must be rejected leave the other fields at their
  // defaults.
  const Case cases[] = {
      {"plain", "42 (bash) S 7 42 42 0 -1", true, 42, 7, ProcessState::Sleeping, "bash"},
      {"name fakes a parent", "300 (x) S 1 ) R 55 1 1", true, 300, 55, ProcessState::Runnable, "x) S 1 "},
      {"spaces and parens in name", "9 (a (b) c) Z 3 0", true, 9, 3, ProcessState::Zombie, "a (b) c"},
      {"empty name", "9 () I 2", true, 9, 2, ProcessState::Idle, ""},
      {"parent 0 is none", "1 (init) S 0 1 1", true, 1, std::nullopt, ProcessState::Sleeping, "init"},
      {"tracing vs stopped", "5 (t) t 1", true, 5, 1, ProcessState::Tracing, "t"},
      {"unknown state letter", "5 (q) Q 1", true, 5, 1, ProcessState::Unknown, "q"},
      {"empty", "", false},
      {"no parens", "42 bash S 7", false},
      {"pid not a number", "4x2 (bash) S 7", false},
      {"no state", "42 (bash)", false},
      {"no ppid", "42 (bash) S ", false},
      {"ppid overflows", "42 (bash) S 99999999999", false},
      {"close before open", "42 )(", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = parse_proc_stat(c.text);
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->pid, c.pid);
    EXPECT_EQ(info->ppid, c.ppid);
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->name, c.name);
  }
}

TEST(ParseProcStat, EveryTruncationIsRejectedOrAPrefixName) {
  std::string_view full = "300 (x) S 1 ) R 55 1 1";
  for (size_t n = 0; n <= full.size(); ++n) {
    auto info = parse_proc_stat(full.substr(0, n));  // must not crash; ppid parsed only when whole
    // Only the pid is compared, because a cut can leave a different but complete record: the first
    // 11 characters, "300 (x) S 1", read as a process named x with parent 1.
    if (info) {
      EXPECT_EQ(info->pid, 300u);
    }
  }
}

TEST(CgroupValue, Table) {
  struct Case {
    const char* label;
    std::string_view text;
    std::optional<uint64_t> want;
  };
  // Outer whitespace and one leading plus are accepted, but nothing else beside digits. UINT64_MAX
  // is the last value that fits; one more gives nothing instead of wrapping.
  const Case cases[] = {
      {"plain", "12", 12},
      {"plus and spaces", " +12\n", 12},
      {"empty", "", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"two signs", "++1", std::nullopt},
      {"inner space", "1 2", std::nullopt},
      {"max", "max", std::nullopt},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"overflow", "18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_cgroup_u64(c.text), c.want);
  }
}

TEST(CgroupV2Paths, OnlyLinesWithTheUnifiedSeparator) {
  // Paths come back in file order, with the carriage return removed; lines of numbered controllers
  // are passed over.
  EXPECT_EQ(cgroup_v2_paths("4:memory:/a\r\n0::/user.slice/x\n1:cpu:/b\n0::/\r\n"),
            (std::vector<std::string>{"/user.slice/x", "/"}));
  EXPECT_TRUE(cgroup_v2_paths("4:memory:/a\n").empty());
}

TEST(MemInfo, TotalInBytes) {
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\nMemTotal:       24682152 kB\n"), 24682152ull * 1024);
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo_total("MemTotal: 99999999999999999999 kB\n"), std::nullopt);
  // The kB number itself fits in 64 bits, but times 1024 it does not: the largest that does is
  // 18014398509481983.
  EXPECT_EQ(parse_meminfo_total("MemTotal: 18446744073709551 kB\n"), std::nullopt);  // bytes overflow
}

// The hierarchies a machine can have: version 1 only, version 2 only, and hybrid (version 1
// controllers beside an empty unified "0::/").
TEST(CgroupMemoryLimit, Hierarchies) {
  struct Case {
    const char* label;
    std::string_view cgroup;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    std::optional<uint64_t> want;
  };
  // In version 1 the controller field is a comma-separated list matched by whole names, so
  // "memory,foo" counts and "memorysaver" does not. 9223372036854771712 is 2^63 - 4096, which the
  // kernel shows when no limit is set, hence no value. In the hybrid rows "0::/" has no
  // memory.max, so the version 1 limit is used whichever line comes first.
  const Case cases[] = {
      {"v2 limit", "0::/job\n", {{"sys/fs/cgroup/job/memory.max", "1073741824\n"}}, 1073741824},
      {"v2 max", "0::/job\n", {{"sys/fs/cgroup/job/memory.max", "max\n"}}, std::nullopt},
      {"v2 file missing", "0::/job\n", {}, std::nullopt},
      {"v1 limit", "5:cpu:/\n4:memory,foo:/ci\n", {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "5000\n"}}, 5000},
      {"v1 unlimited", "4:memory:/ci\n",
       {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "9223372036854771712\n"}}, std::nullopt},
      {"hybrid", "4:memory:/ci\n0::/\n", {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "7000\n"}}, 7000},
      {"hybrid, unified first", "0::/\n4:memory:/ci\n",
       {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "7000\n"}}, 7000},
      {"v1 controller not memory", "4:memorysaver:/ci\n",
       {{"sys/fs/cgroup/memory/ci/memory.limit_in_bytes", "7000\n"}}, std::nullopt},
      {"garbage value", "0::/job\n", {{"sys/fs/cgroup/job/memory.max", "lots\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree t;
    t.write_cgroup(c.cgroup, c.files);
    EXPECT_EQ(cgroup_memory_limit(t.roots()), c.want);
  }
  FixtureTree none;
  EXPECT_EQ(cgroup_memory_limit(none.roots()), std::nullopt);
}

TEST(ListProcesses, ReadsNumericEntriesAndSkipsBrokenOnes) {
  FixtureTree t;
  t.write("proc/1/stat", "1 (init) S 0 1 1");
  t.write("proc/20/stat", "20 (sh) R 1 20 20");
  t.write("proc/21/stat", "garbage");
  t.write("proc/self/stat", "20 (sh) R 1 20 20");
  t.write("proc/meminfo", "MemTotal: 4 kB\n");
  auto list = list_processes(t.roots());
  // Entries 1 and 20 remain. 21 has a numeric name but no valid stat, and self has a valid stat
  // but no numeric name, so counting it would list pid 20 twice.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(total_memory(t.roots()), 4096u);
}

TEST(ThisMachine, OwnProcessIsListedAndMemoryIsKnown) {
  auto list = list_processes();
  auto self = std::find_if(list.begin(), list.end(), [](const ProcessInfo& p) { return p.pid == uint32_t(getpid()); });
  // Stops here if the process is not found, since the lines below dereference the iterator.
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->ppid, std::optional<uint32_t>(uint32_t(getppid())));
  // The process is running while it reads its own stat file, so its state can only be Runnable.
  EXPECT_EQ(self->state, ProcessState::Runnable);
  EXPECT_GT(total_memory(), 0u);
  (void)cgroup_memory_limit();  // whichever hierarchy this machine has, it must not throw
}

TEST(ReadFile, MissingFileIsNotFound) {
  try {
    vorn::read_file("/nonexistent/vorn");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::NotFound);
  }
}

}  // namespace
}  // namespace vorn::infra
