// Throughput of the content hashes at small, page and large input sizes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/blake3.h"
#include "base/blake3_backend.h"
#include "base/sha1.h"
#include "base/siphash.h"

namespace {

// Fills the buffer with a fixed pattern, so runs hash the same bytes. The cast keeps the low byte:
// i = 0 gives 7, i = 1 gives 138, i = 2 gives 269 - 256 = 13. As 131 is odd, the pattern takes 256
// different values before it repeats.
std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
  return out;
}

// The arguments are byte counts: 64, 4096 and 1048576.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4 << 10)->Arg(1 << 20); }

void BM_Hash_Blake3(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::blake3(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash_Blake3)->Apply(sizes);

// Each compression path forced (skipped where the CPU lacks it); BM_Hash_Blake3 runs the
// one chosen at run time.
template <vorn::blake3_backend::Path P>
void BM_Hash_Blake3_Path(benchmark::State& state) {
  // A refused path ends here, before the timing loop, so it is reported as skipped and not timed
  // under the wrong name.
  if (!vorn::blake3_backend::force(P)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  BM_Hash_Blake3(state);
  // The forced path outlives this function, so it has to be undone here; otherwise benchmarks that
  // run later would stay on P.
  vorn::blake3_backend::reset();
}
BENCHMARK(BM_Hash_Blake3_Path<vorn::blake3_backend::Path::portable>)->Name("BM_Hash_Blake3_Portable")->Apply(sizes);
BENCHMARK(BM_Hash_Blake3_Path<vorn::blake3_backend::Path::sse41>)->Name("BM_Hash_Blake3_Sse41")->Apply(sizes);
BENCHMARK(BM_Hash_Blake3_Path<vorn::blake3_backend::Path::avx2>)->Name("BM_Hash_Blake3_Avx2")->Apply(sizes);
BENCHMARK(BM_Hash_Blake3_Path<vorn::blake3_backend::Path::avx512>)->Name("BM_Hash_Blake3_Avx512")->Apply(sizes);

// A whole file read in 1 MiB pieces, as source and blob hashing do: the file named by
// VORN_BENCH_FILE (bench/base/blake3_vs_b3sum.sh sets it and times b3sum on the same file).
void BM_Hash_Blake3_File(benchmark::State& state) {
  const char* path = std::getenv("VORN_BENCH_FILE");
  if (path == nullptr) {
    state.SkipWithError("VORN_BENCH_FILE is not set");
    return;
  }
  std::vector<uint8_t> buf(1 << 20);
  // Adds up what read() returned, so the rate holds for a file of whatever length.
  int64_t bytes = 0;
  for (auto _ : state) {
    // Open, read and close are inside the timed loop, so the result covers file access as well as
    // hashing.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open VORN_BENCH_FILE");
      return;
    }
    vorn::Blake3 h;
    // The span is cut to n because a read may fill only part of buf; hashing the whole buffer
    // would mix in bytes left from the previous piece.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0; bytes += n)
      h.update(std::span(buf.data(), static_cast<size_t>(n)));
    ::close(fd);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(bytes);
}
// Wall-clock time includes waits for the disk, which CPU time would leave out.
BENCHMARK(BM_Hash_Blake3_File)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Hash_SipHash13(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::siphash13(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash_SipHash13)->Apply(sizes);

void BM_Hash_SipHash24_128(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::siphash24_128(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash_SipHash24_128)->Apply(sizes);

void BM_Hash_Sha1(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::sha1(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash_Sha1)->Apply(sizes);

}  // namespace
