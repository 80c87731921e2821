/*
 * Checks the text that system_info_block builds, mostly by pointing its sources at an invented
 * machine kept in a temporary tree. Machine writes the proc, sys and etc files, and sources()
 * hands out their paths together with callbacks that read the Machine's own fields. A test
 * therefore changes files or fields first, then renders a block and compares it whole or through
 * one line picked by line_of. The callbacks hold a pointer to the Machine, so it has to outlive
 * the sources. The last test renders the running machine instead and checks the record that
 * reaches the log.
 */
#include "scheduler/system_info.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/log.h"
#include "test_util.h"

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;


// A two-core, four-thread machine with caches, a route table and two interfaces.
struct Machine {
  testing::TempTree tree;
  std::map<std::string, std::string> env = {{"USER", "ann"}, {"VIRTUAL_ENV", "/v"}};
  std::vector<NetInterface> nets;
  std::vector<DiskInfo> disks;
  // Reading of the fake clock. It moves only when the interface callback adds network_takes, so
  // section times are exact and do not depend on the host's speed.
  std::chrono::nanoseconds now{0};
  std::chrono::nanoseconds network_takes{0};

  Machine() {
    std::string cpuinfo;
    for (int i = 0; i < 4; ++i)
      cpuinfo += fmt::format(
          "processor\t: {}\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 2999.9\n"
          "flags\t\t: fpu sse4_2 avx avx2 popcnt aes unknown avx512f\n\n",
          i);
    tree.write("proc/cpuinfo", cpuinfo);
    // The block divides by 1024: 16384000 kB becomes 16000 MB and 2048000 kB becomes 2000 MB.
    tree.write("proc/meminfo", "MemTotal:       16384000 kB\nSwapTotal:       2048000 kB\nSwapFree:  1024 kB\n");
    for (int i = 0; i < 4; ++i) {
      tree.write(fmt::format("sys/devices/system/cpu/cpu{}/topology/physical_package_id", i), "0\n");
      // Core ids come out as 0, 0, 1, 1 in one package: two physical cores for four logical ones,
      // hence hyperthreading=ON.
      tree.write(fmt::format("sys/devices/system/cpu/cpu{}/topology/core_id", i), fmt::format("{}\n", i / 2));
    }
    tree.write("sys/devices/system/cpu/cpu0/cache/index0/size", "48K\n");
    tree.write("sys/devices/system/cpu/cpu0/cache/index0/level", "1\n");
    tree.write("sys/devices/system/cpu/cpu0/cache/index0/type", "Data\n");
    // The leading space must be trimmed, since the expected cache line reads L2(Unified)=2048K.
    tree.write("sys/devices/system/cpu/cpu0/cache/index2/size", " 2048K\n");
    tree.write("sys/devices/system/cpu/cpu0/cache/index2/level", "2\n");
    tree.write("sys/devices/system/cpu/cpu0/cache/index2/type", "Unified\n");
    tree.write("sys/devices/system/cpu/cpu0/cache/index3/size", "16M\n");  // no level: skipped
    // The default route is the row whose destination is all zeros, here eth1. The br0 row has a
    // zero gateway instead, which catches a reader that looks at the wrong column.
    tree.write("proc/net/route",
               "Iface\tDestination\tGateway\nbr0\t0000A8C0\t00000000\r\neth1\t00000000\t0101A8C0\r\n");
    tree.write("sys/class/net/eth1/mtu", "1500\n");
    tree.write("sys/class/net/eth1/speed", "-1\n");
    // A quota of "max" means no limit, so the whole block has no cgroup line.
    tree.write("sys/fs/cgroup/cpu.max", "max 100000\n");
    tree.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    // Only br0 and eth1 reach the expected block, and eth1 comes first although it is last here,
    // because it carries the default route. No mtu or speed file exists for br0, so both print as
    // "?".
    nets = {{"lo", std::array<uint8_t, 6>{}, {"127.0.0.1"}},
            {"br0", std::array<uint8_t, 6>{0x02, 0x42, 0xac, 0x11, 0, 1}, {"192.168.0.2"}},
            {"veth12", std::nullopt, {"10.0.0.9"}},
            {"virbr0", std::nullopt, {"10.0.1.1"}},
            {"wlan0", std::nullopt, {}},
            {"eth1", std::array<uint8_t, 6>{0xde, 0xad, 0xbe, 0xef, 0, 0x0a}, {"10.1.2.3", "fe80::1"}}};
    // Only /dev/sda1 is expected in the block. The /dev/loop4 entry is ext4 as well, so the file
    // system type alone cannot decide what is listed.
    disks = {{"/dev/sda1", "/", "ext4", 3ull << 30},
             {"overlay", "/", "overlay", 1ull << 40},
             {"/dev/loop3", "/snap/x", "squashfs", 1ull << 30},
             {"/dev/loop4", "/mnt", "ext4", 1ull << 30},
             {"tmpfs", "/tmp", "tmpfs", 1ull << 30}};
  }

  SystemInfoSources sources() {
    SystemInfoSources s;
    s.roots = {tree.path("proc"), tree.path("sys")};
    s.etc = tree.path("etc");
    s.cloud = CloudProbe{tree.path("dmi"), "http://127.0.0.1:1", 100ms};
    s.clock = [this] { return now; };
    s.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    s.hostname = [] { return std::string("box"); };
    s.interfaces = [this] {
      // Advancing the clock inside the callback makes the time count as spent in the network
      // section.
      now += network_takes;
      return nets;
    };
    s.disks = [this] { return disks; };
    // The empty middle entry must produce no line; the first and third become Boot ID and Pod UID.
    s.identity = [] { return std::array<std::string, 3>{"b-1", "", "pod-9"}; };
    return s;
  }
};

// The block takes these two values from the running kernel, not from the tree, so the expected
// text has to ask uname as well.
std::string kernel_and_arch() {
  utsname u{};
  uname(&u);
  return fmt::format("kernel={} arch={}", u.release, u.machine);
}

ParallelConfig two_nodes() { return ParallelConfig{8, "s", 0, 2, 5}; }

TEST(SystemInfo, WholeBlock) {
  Machine m;
  const std::string want = "=== Session System Info ===\n"
                           "  workers_per_node=5, num_cores=8, total_nodes=2, total_workers=10\n"
                           "  System: Debian GNU/Linux 12 " + kernel_and_arch() + " host=box\n"
                           "  User: ann\n"
                           "  Env: VIRTUAL_ENV=/v\n"
                           "  Boot ID: b-1\n"
                           "  Pod UID: pod-9\n"
                           "  CPU: Test CPU @ 3.00GHz | physical_cores=2, logical_cores=4, freq=2999 MHz, hyperthreading=ON\n"
                           "  CPU cache: L1(Data)=48K, L2(Unified)=2048K\n"
                           "  CPU features: sse4_2 avx avx2 popcnt aes avx512f\n"
                           "  Memory: total=16000 MB, swap=2000 MB\n"
                           "  Net: eth1 mac=de:ad:be:ef:00:0a mtu=1500 speed=-1 Mbps ips=[10.1.2.3, fe80::1] [default]\n"
                           "  Net: br0 mac=02:42:ac:11:00:01 mtu=? speed=? ips=[192.168.0.2]\n"
                           "  Disk: /dev/sda1 on / (ext4) total=3 GB";
  // Comparing the full string also pins the order of the lines, the missing trailing newline and
  // the absence of cgroup, slow-section and cloud lines.
  EXPECT_EQ(system_info_block(two_nodes(), m.sources()), want);
}

// The line of the block that starts with `prefix`, or "-" when there is none.
std::string line_of(const std::string& block, std::string_view prefix) {
  std::string_view rest = block;
  // next_line both fills l and shortens rest, so the loop needs no step of its own. The title has
  // no two-space indent and can never match; the indent is cut from the result.
  for (std::string_view l; infra::next_line(rest, l);)
    if (l.starts_with("  ") && l.substr(2).starts_with(prefix)) return std::string(l.substr(2));
  return "-";
}

TEST(SystemInfo, CgroupCpuLimit) {
  // The limit is quota divided by period: 200000 / 100000 gives 2.0. A plus sign is accepted and
  // printed without it, while a negative quota or a third field yields no line.
  const std::pair<std::string, std::string> cases[] = {
      {"max 100000\n", "-"},
      {"200000 100000\n", "cgroup CPU limit: 2.0 cores (quota=200000, period=100000)"},
      {"+5 10", "cgroup CPU limit: 0.5 cores (quota=5, period=10)"},
      {"-5 10", "-"},
      {"5 10 15", "-"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Machine m;
    m.tree.write("sys/fs/cgroup/cpu.max", text);
    EXPECT_EQ(line_of(system_info_block(two_nodes(), m.sources()), "cgroup CPU"), want);
  }
}

TEST(SystemInfo, UserAndHyperthreading) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    int cores_per_pair;  // core ids: cpu i has core i / cores_per_pair; 0: no topology
    std::string user, ht;
  };
  const Case cases[] = {
      {"USER wins", {{"USER", "u"}, {"LOGNAME", "l"}}, 1, "User: u", "hyperthreading=OFF"},
      {"LOGNAME", {{"LOGNAME", "l"}}, 2, "User: l", "hyperthreading=ON"},
      {"neither", {}, 0, "User: unknown", "physical_cores=unknown, logical_cores=4, freq=2999 MHz, hyperthreading=unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Machine m;
    m.env = c.env;
    for (int i = 0; i < 4; ++i) {
      if (c.cores_per_pair == 0) {
        // Without topology the physical count and hyperthreading are unknown, yet logical_cores
        // must stay 4.
        m.tree.remove(fmt::format("sys/devices/system/cpu/cpu{}", i));
        continue;
      }
      // A divisor of 1 gives cores 0 to 3, one per cpu, so OFF; a divisor of 2 gives 0, 0, 1, 1,
      // so ON.
      m.tree.write(fmt::format("sys/devices/system/cpu/cpu{}/topology/core_id", i), fmt::format("{}", i / c.cores_per_pair));
    }
    const std::string block = system_info_block(two_nodes(), m.sources());
    EXPECT_EQ(line_of(block, "User:"), c.user);
    EXPECT_TRUE(line_of(block, "CPU:").ends_with(c.ht)) << line_of(block, "CPU:");
  }
}

TEST(SystemInfo, SlowSectionsAndCloudLine) {
  Machine m;
  m.network_takes = 1260ms;
  std::string block = system_info_block(two_nodes(), m.sources());
  // 1260 ms is rounded to one decimal.
  EXPECT_EQ(line_of(block, "Slow"), "Slow sections: network=1.3s");
  EXPECT_EQ(line_of(block, "Cloud"), "-");  // no DMI markers
  // The clock is not reset and runs from 1260 to 1359 ms here, so the section must be timed by
  // difference; 99 ms is too short to be reported.
  m.network_takes = 99ms;
  EXPECT_EQ(line_of(system_info_block(two_nodes(), m.sources()), "Slow"), "-");
  // A recognised cloud whose service is not there: the failure is the line.
  m.tree.write("dmi/product_name", "Google Compute Engine\n");
  block = system_info_block(two_nodes(), m.sources());
  // The prefix alone is 28 characters, so a length above 30 proves that a reason follows it, and
  // the "-" of a missing line fails.
  EXPECT_TRUE(line_of(block, "Cloud metadata unavailable: ").size() > 30) << block;
}

TEST(SystemInfo, ReadersOfTheirFiles) {
  EXPECT_EQ(default_route_interface("Iface\tDestination\neth0\t00000000\n"), "eth0");
  EXPECT_EQ(default_route_interface("Iface\tDestination\neth0\t0000A8C0\n"), std::nullopt);
  EXPECT_EQ(default_route_interface(""), std::nullopt);
  // Unknown names are dropped, file order is kept, and the second flags line is ignored, so aes
  // does not appear.
  EXPECT_EQ(cpu_features("flags\t: avx2 x avx\nflags\t: aes\n"), "avx2 avx");
  EXPECT_EQ(cpu_features("flag: avx\n"), "");
  EXPECT_EQ(cpu_features("flags : avx : aes\n"), "avx");
}

TEST(SystemInfo, ThisMachineEmitsOneEvent) {
  struct Capture : log::Sink {
    std::vector<log::Record> records;
    void write(const log::Record& r) override { records.push_back(r); }
  };
  auto sink = std::make_shared<Capture>();
  // Sink and level are shared by the whole process, so both old values are kept for restoring.
  auto old = log::set_sink(sink);
  const auto level = log::min_level();
  log::set_min_level(log::Level::Info);
  ParallelConfig c{4, "s", 0, 1, 3};
  // The machine's own files, without the cloud probe's time-outs.
  SystemInfoSources s = machine_system_info_sources();
  s.cloud = CloudProbe{"/nonexistent-dmi", "http://127.0.0.1:1", 100ms};
  log::info(kSystemInfoTarget, "{}", system_info_block(c, s));
  // Restored before the assertions: a failing ASSERT leaves the test at once and would otherwise
  // keep the capture installed for later tests.
  log::set_sink(old);
  log::set_min_level(level);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].target, kSystemInfoTarget);
  EXPECT_TRUE(sink->records[0].message.starts_with("=== Session System Info ===\n  workers_per_node=3"));
  EXPECT_FALSE(sink->records[0].message.ends_with("\n"));
}

}  // namespace
}  // namespace vorn::scheduler
