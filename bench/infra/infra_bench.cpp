// Usage snapshots against the bare system calls they wrap, and the terminal filter against
// memchr over the same bytes (plain and coloured pytest output).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include "infra/pty_logger.h"
#include "infra/resource_monitor.h"

namespace {

void BM_Snapshot_NoMemory(benchmark::State& state) {
  // Created once outside the loop, so only the snapshots are timed.
  const auto monitor = vorn::infra::ResourceMonitor::create(std::chrono::seconds(60));
  for (auto _ : state) benchmark::DoNotOptimize(monitor.snapshot(false));
}
BENCHMARK(BM_Snapshot_NoMemory);

// The anchor: what a snapshot without memory detail cannot avoid.
void BM_Snapshot_BareCalls(benchmark::State& state) {
  // Two clock reads and one getrusage call per iteration. Each result is passed to DoNotOptimize
  // separately so that none of them can be discarded.
  for (auto _ : state) {
    rusage ru;
    auto mono = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &ru);
    auto wall = std::chrono::system_clock::now();
    benchmark::DoNotOptimize(ru);
    benchmark::DoNotOptimize(mono);
    benchmark::DoNotOptimize(wall);
  }
}
BENCHMARK(BM_Snapshot_BareCalls);

// About `bytes` of pytest-like console output.
std::string pytest_output(size_t bytes, bool coloured) {
  // The escape sequences are empty strings in the plain variant, so both variants share the same
  // visible text, line by line.
  const std::string green = coloured ? "\x1b[32m" : "";
  const std::string red = coloured ? "\x1b[31m\x1b[1m" : "";
  const std::string reset = coloured ? "\x1b[0m" : "";
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += "tests/test_module_" + std::to_string(i % 97) + ".py::test_case_" + std::to_string(i) + " ";
    // Every 13th test fails, starting with test 0.
    out += (i % 13 == 0) ? red + "FAILED" + reset : green + "PASSED" + reset;
    out += "                                  [ " + std::to_string(i % 100) + "%]\r\n";
  }
  // The loop stops after the line that reaches the size, so the excess is cut here. The last line
  // may end midway, even inside an escape sequence.
  out.resize(bytes);
  return out;
}

void filter(benchmark::State& state, bool coloured) {
  const std::string data = pytest_output(static_cast<size_t>(state.range(0)), coloured);
  for (auto _ : state) {
    size_t lines = 0;
    // The reader and buffer are new in each iteration, so no partial line carries over from the
    // previous pass.
    vorn::infra::PtyReader reader([&](std::string) { ++lines; });
    vorn::infra::StreamBuffer buf;
    size_t off = 0;
    while (off < data.size()) {
      // The callback acts like a read: it copies what fits into the offered span, advances the
      // offset and returns the count. The outer loop ends only when the offset reaches the end of
      // the data.
      buf.fill([&](std::span<uint8_t> out) {
        size_t n = std::min(out.size(), data.size() - off);
        std::memcpy(out.data(), data.data() + off, n);
        off += n;
        return static_cast<ssize_t>(n);
      });
      reader.process_data(buf);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TerminalFilter_Plain(benchmark::State& state) { filter(state, false); }
void BM_TerminalFilter_Coloured(benchmark::State& state) { filter(state, true); }
BENCHMARK(BM_TerminalFilter_Plain)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_TerminalFilter_Coloured)->Arg(64 << 10)->Arg(1 << 20);

// The anchor: one pass of memchr over the same bytes, as a scan for line breaks.
void BM_TerminalFilter_Memchr(benchmark::State& state) {
  const std::string data = pytest_output(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = data.data();
    const char* end = p + data.size();
    // After a final line break the remaining length is 0 and memchr returns null, which ends the
    // loop. An unterminated tail is not counted as a line.
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The same sizes as the filter cases, and the input is the coloured variant, so the direct
// comparison is with BM_TerminalFilter_Coloured.
BENCHMARK(BM_TerminalFilter_Memchr)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
