// The system-information block over a fixture tree (cloud probe off), beside reading the
// same fixture files raw: what the block's parsing and formatting add to the file reads.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "scheduler/system_info.h"

namespace {

using namespace vorn;
using namespace vorn::scheduler;

// Owns a temporary directory tree: the constructor fills it through write(), the destructor
// deletes it. Pass it by reference, because a copy's destructor would remove the tree under the
// original.
struct Fixture {
  std::string root;
  std::vector<std::string> files;  // every file the block reads (relative), existing or not

  Fixture() {
    // mkdtemp replaces the six X characters in place and returns the same buffer, so the template
    // has to be a writable string; root then keeps its own copy.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-sysinfo-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    std::string cpuinfo;
    for (int i = 0; i < 8; ++i)
      cpuinfo += fmt::format("processor\t: {}\nmodel name\t: Bench CPU\ncpu MHz\t\t: 3000.0\nflags\t\t: fpu sse4_2 avx avx2 aes\n\n", i);
    write("proc/cpuinfo", cpuinfo);
    write("proc/meminfo", "MemTotal: 16384000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    write("proc/self/cgroup", "0::/\n");
    write("proc/net/route", "Iface\tDestination\neth0\t00000000\n");
    write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    // Quota, then period: 200000 / 100000 grants two CPUs' worth of time, fewer than the eight
    // processors listed in cpuinfo.
    write("sys/fs/cgroup/cpu.max", "200000 100000\n");
    write("sys/class/net/eth0/mtu", "1500\n");
    write("sys/class/net/eth0/speed", "1000\n");
    // Eight logical CPUs share package 0 in pairs: i / 2 gives CPUs 6 and 7 core 3, so there are
    // four cores.
    for (int i = 0; i < 8; ++i) {
      write(fmt::format("sys/devices/system/cpu/cpu{}/topology/physical_package_id", i), "0\n");
      write(fmt::format("sys/devices/system/cpu/cpu{}/topology/core_id", i), fmt::format("{}\n", i / 2));
    }
    for (int i = 0; i < 4; ++i) {
      write(fmt::format("sys/devices/system/cpu/cpu0/cache/index{}/size", i), "48K\n");
      write(fmt::format("sys/devices/system/cpu/cpu0/cache/index{}/level", i), "1\n");
      write(fmt::format("sys/devices/system/cpu/cpu0/cache/index{}/type", i), "Data\n");
    }
    // Listed without being created, so the raw loop also pays for looking up a file that is not
    // there.
    files.push_back("sys/fs/cgroup/memory.max");
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  // Needs root to be set. Parent directories come first because ofstream does not create them, and
  // the temporary stream closes at the end of its statement, so the text is written out before
  // anything reads it.
  void write(const std::string& rel, const std::string& text) {
    const auto p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    files.push_back(rel);
  }
};

// Points the file roots into the fixture and answers the host lookups with constants, so results
// do not depend on the machine; only the clock stays real. The paths are copied, but the tree
// itself must outlive their use.
SystemInfoSources sources(const Fixture& f) {
  SystemInfoSources s;
  s.roots = {f.root + "/proc", f.root + "/sys"};
  s.etc = f.root + "/etc";
  s.cloud = std::nullopt;
  s.clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  s.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.hostname = [] { return std::string("bench"); };
  s.interfaces = [] { return std::vector<NetInterface>{{"eth0", std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}, {"10.0.0.1"}}}; };
  s.disks = [] { return std::vector<DiskInfo>{{"/dev/sda1", "/", "ext4", 1ull << 34}}; };
  s.identity = [] { return std::array<std::string, 3>{"boot", "", ""}; };
  return s;
}

void BM_SystemInfo_Fixture(benchmark::State& state) {
  Fixture f;
  const SystemInfoSources s = sources(f);
  const ParallelConfig c{8, "bench", 0, 1, 5};
  for (auto _ : state) {
    std::string block = system_info_block(c, s);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_SystemInfo_RawFiles(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& rel : f.files) {
      // An unreadable file adds nothing to the total and the loop goes on; the cost of the throw
      // is part of the measured time.
      try {
        total += read_file(f.root + "/" + rel).size();
      } catch (const IoError&) {
      }
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_SystemInfo_Fixture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SystemInfo_RawFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
