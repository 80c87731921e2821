// Throughput of the content hashes at small, page and large input sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/blake3.h"
#include "base/sha1.h"
#include "base/siphash.h"

namespace {

// Byte i is (131 * i + 7) mod 256, so the data starts 7, 138, 13. The factor is odd, so the
// pattern runs through all 256 values before it repeats, and each run hashes the same bytes.
std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
  return out;
}

// Sizes are in bytes: 64, 4096 and 1048576.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4 << 10)->Arg(1 << 20); }

void BM_Hash_Blake3(benchmark::State& state) {
  // Built before the loop, so filling the buffer is not timed.
  const auto data = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::blake3(data));
  // Iterations times input size, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash_Blake3)->Apply(sizes);

void BM_Hash_SipHash13(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  // The digest goes through DoNotOptimize, or the unused result could let the compiler drop the
  // call.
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
