/*
 * Checks how CPU counts are derived from control-group quotas, the thread's affinity mask and the
 * topology files. Most cases write a small FixtureTree and pass its roots, so the result does not
 * depend on the machine. The affinity mask is the exception: it is taken from the running thread,
 * and the test compares against whatever it holds.
 */
#include "infra/cpus.h"

#include <gtest/gtest.h>

#include "fixture_tree.h"

namespace vorn::infra {
namespace {

using testing::FixtureTree;

// A quota needs exactly two unsigned numbers. The text is only parsed here; a zero period is
// covered by the control-group cases below.
TEST(ParseCpuMax, Table) {
  struct Case {
    const char* label;
    std::string_view text;
    std::optional<CpuQuota> want;
  };
  const Case cases[] = {
      {"no quota", "max 100000\n", std::nullopt},
      {"two cores", "200000 100000\n", CpuQuota{200000, 100000}},
      {"plus sign", "+5 10", CpuQuota{5, 10}},
      {"minus sign", "-5 10", std::nullopt},
      {"three words", "5 10 15", std::nullopt},
      {"one word", "5", std::nullopt},
      {"empty", "", std::nullopt},
      {"not a number", "5x 10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_cpu_max(c.text), c.want);
  }
}

TEST(CgroupCpuLimit, Hierarchies) {
  struct Case {
    const char* label;
    std::string_view cgroup;
    FixtureTree::Files files;
    std::optional<uint64_t> want;
  };
  // Quota divided by period is rounded up: 150000 / 100000 = 1.5 gives 2, and 1000 / 100000 gives
  // 1. With several levels the smallest wins: 4 at /a/b and 3 at /a give 3.
  const Case cases[] = {
      {"v2 at the root, rounded up", "0::/\n", {{"sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 2},
      {"v2 below one core counts one", "0::/a\n", {{"sys/fs/cgroup/a/cpu.max", "1000 100000\n"}}, 1},
      {"v2 ancestor is tighter",
       "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/cpu.max", "400000 100000"}, {"sys/fs/cgroup/a/cpu.max", "300000 100000"}},
       3},
      {"v2 no quota", "0::/\n", {{"sys/fs/cgroup/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 zero period ignored", "0::/\n", {{"sys/fs/cgroup/cpu.max", "5 0\n"}}, std::nullopt},
      {"v1 cpu,cpuacct",
       "3:cpu,cpuacct:/c\n0::/\n",
       {{"sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 unlimited", "1:cpu:/\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"nothing readable", "0::/gone\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh tree for each case keeps files of an earlier one from being found.
    FixtureTree tree;
    tree.write_cgroup(c.cgroup, c.files);
    EXPECT_EQ(cgroup_cpu_limit(tree.roots()), c.want);
  }
}

TEST(AvailableParallelism, CappedByQuotaAndAtLeastOne) {
  const uint64_t mask = thread_allowed_cpus().size();
  ASSERT_GE(mask, 1u);
  // An empty tree has no quota, so the mask alone decides.
  FixtureTree none;
  EXPECT_EQ(available_parallelism(none.roots()), mask);
  FixtureTree one;
  // 100 / 100000 is a thousandth of a CPU, yet the result must not drop to 0.
  one.write_cgroup("0::/\n", {{"sys/fs/cgroup/cpu.max", "100 100000\n"}});
  EXPECT_EQ(available_parallelism(one.roots()), 1u);
}

TEST(PhysicalCores, Topologies) {
  struct Cpu {
    std::string_view id;
    std::string_view package;
    std::string_view core;
  };
  struct Case {
    const char* label;
    std::vector<Cpu> cpus;
    uint32_t want;
  };
  // Cores are told apart by package and core id together: four CPUs with the pairs (0,0), (0,0),
  // (0,1), (0,1) make 2, and core 0 on packages 0 and 1 also makes 2. One CPU without topology
  // turns the whole count into 0 instead of a partial one.
  const Case cases[] = {
      {"two threads per core", {{"0", "0", "0"}, {"1", "0", "0"}, {"2", "0", "1"}, {"3", "0", "1"}}, 2},
      {"same core id on two packages", {{"0", "0", "0"}, {"1", "1", "0"}}, 2},
      {"package -1 on a virtual machine", {{"0", "-1", "0"}, {"1", "-1", "1"}}, 2},
      {"a CPU without topology", {{"0", "0", "0"}, {"1", "", ""}}, 0},
      {"no CPUs", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureTree tree;
    tree.write("sys/devices/system/cpu/cpufreq/x", "");  // not a CPU folder
    tree.write("sys/devices/system/cpu/online", "0-3\n");
    for (const Cpu& cpu : c.cpus) {
      std::string dir = "sys/devices/system/cpu/cpu" + std::string(cpu.id);
      // An empty package stands for missing topology; the online file still creates the CPU's
      // folder, so the CPU is listed but has no ids.
      if (cpu.package.empty()) {
        tree.write(dir + "/online", "1\n");
        continue;
      }
      tree.write(dir + "/topology/physical_package_id", std::string(cpu.package) + "\n");
      tree.write(dir + "/topology/core_id", std::string(cpu.core) + "\n");
    }
    EXPECT_EQ(physical_cores(tree.roots()), c.want);
  }
}

}  // namespace
}  // namespace vorn::infra
