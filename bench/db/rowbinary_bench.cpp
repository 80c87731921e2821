// RowBinary encoding and decoding of span rows, and the block checksum, each against a
// memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/cityhash.h"
#include "db/rowbinary.h"
#include "db/telemetry.h"

namespace {

using namespace vorn::db;

// Rows differ in name, job id and elapsed, while the kind and the two attributes repeat.
std::vector<Span> spans(size_t n) {
  std::vector<Span> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Span s = Span::create("test", "tests/test_mod.py::test_case_" + std::to_string(i));
    s.job_id = vorn::Uuid::new_v4();
    s.elapsed = i * 1000;
    s.attribs = {{"outcome", "passed"}, {"worker", "w3"}};
    out.push_back(std::move(s));
  }
  return out;
}

// Writes the column header from the row schema and then the rows, all appended to body through the
// writer. The decode benchmark reads this whole string, header included.
std::string encoded(const std::vector<Span>& rows) {
  std::string body;
  RowWriter w(body);
  std::vector<Column> cols;
  const auto& s = row_schema<Span>();
  for (size_t i = 0; i < s.columns.size(); ++i) cols.push_back({std::string(s.columns[i]), std::string(s.types[i]), ""});
  write_header(w, cols);
  for (const auto& r : rows) write_row(w, r);
  return body;
}

constexpr size_t kRows = 100'000;

// The baseline: it copies the same encoded rows that the decoder reads, so the rates can be
// compared per byte.
void BM_RowBinary_Memcpy(benchmark::State& state) {
  const std::string body = encoded(spans(kRows));
  std::string dst(body.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), body.data(), body.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RowBinary_Memcpy);

void BM_RowBinary_EncodeSpans(benchmark::State& state) {
  const auto rows = spans(kRows);
  const size_t bytes = encoded(rows).size();
  std::string body;
  // Reserving the full encoded size up front, with clear() keeping the capacity, keeps regrowth of
  // the buffer out of the timed loop.
  body.reserve(bytes);
  for (auto _ : state) {
    body.clear();
    RowWriter w(body);
    for (const auto& r : rows) write_row(w, r);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RowBinary_EncodeSpans);

void BM_RowBinary_DecodeSpans(benchmark::State& state) {
  const std::string body = encoded(spans(kRows));
  for (auto _ : state) {
    // A new result is built and destroyed in each iteration, so the time includes allocating and
    // freeing the rows.
    auto rows = decode_rows<Span>(body);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RowBinary_DecodeSpans);

void BM_CityHash128_1MiB(benchmark::State& state) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(cityhash128(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CityHash128_1MiB);

// The baseline for the checksum at the same size. Both strings are filled before the loop, so
// first-touch page faults are not timed.
void BM_Memcpy_1MiB(benchmark::State& state) {
  std::string data(1 << 20, 'x'), dst(1 << 20, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), data.data(), data.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Memcpy_1MiB);

}  // namespace
