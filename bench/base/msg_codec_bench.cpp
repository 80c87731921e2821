// Message codec throughput in MB/s at 64 B, 4 KiB and 1 MiB messages, for two shapes:
// Records (a list of small structs: varints, strings, options, durations, a UUID) and
// Bytes (one byte string, the bulk-copy path).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/msg_codec.h"

namespace {

using namespace vorn;

struct Record {
  uint64_t id = 0;
  std::string name;
  std::optional<uint64_t> group_id;
  int32_t delta = 0;
  bool ok = false;
  std::chrono::nanoseconds elapsed{};
  static auto msg_fields(auto& self) {
    return std::tie(self.id, self.name, self.group_id, self.delta, self.ok, self.elapsed);
  }
};

struct Batch {
  Uuid process;
  std::vector<Record> records;
  static auto msg_fields(auto& self) { return std::tie(self.process, self.records); }
};

// The largest batch whose encoding stays within `size` bytes (at least one record).
Batch make_batch(size_t size) {
  Batch b;
  b.process = Uuid::new_v4();
  size_t total = 17 + 3;  // UUID and a count of up to 3 bytes
  for (uint64_t i = 0;; ++i) {
    Record r;
    r.id = i * 7919;
    r.name = "tests/test_module_" + std::to_string(i % 97) + ".py::test_case";
    if (i % 3 != 0) r.group_id = i / 3;
    r.delta = static_cast<int32_t>(i % 200) - 100;
    r.ok = i % 5 != 0;
    r.elapsed = std::chrono::microseconds(1234 * i);
    total += encode_msg(r).size();
    if (total > size && !b.records.empty()) return b;
    b.records.push_back(std::move(r));
  }
}

std::vector<uint8_t> make_bytes(size_t size) {
  // Count prefix of up to 3 bytes for these sizes.
  std::vector<uint8_t> payload(size > 3 ? size - 3 : 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  return payload;
}

void BM_MsgCodec_EncodeRecords(benchmark::State& state) {
  const Batch batch = make_batch(static_cast<size_t>(state.range(0)));
  const size_t bytes = encode_msg(batch).size();
  for (auto _ : state) {
    MsgWriter w;
    w.put(batch);
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MsgCodec_DecodeRecords(benchmark::State& state) {
  const std::vector<uint8_t> encoded = encode_msg(make_batch(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    Batch b = decode_msg_exact<Batch>(encoded);
    benchmark::DoNotOptimize(b.records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

void BM_MsgCodec_EncodeBytes(benchmark::State& state) {
  const std::vector<uint8_t> payload = make_bytes(static_cast<size_t>(state.range(0)));
  const size_t bytes = encode_msg(payload).size();
  for (auto _ : state) {
    MsgWriter w;
    w.put(payload);
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MsgCodec_DecodeBytes(benchmark::State& state) {
  const std::vector<uint8_t> encoded = encode_msg(make_bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto b = decode_msg_exact<std::vector<uint8_t>>(encoded);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4 << 10)->Arg(1 << 20); }

BENCHMARK(BM_MsgCodec_EncodeRecords)->Apply(sizes);
BENCHMARK(BM_MsgCodec_DecodeRecords)->Apply(sizes);
BENCHMARK(BM_MsgCodec_EncodeBytes)->Apply(sizes);
BENCHMARK(BM_MsgCodec_DecodeBytes)->Apply(sizes);

}  // namespace
