// Graph format throughput: a synthetic graph of N records with shared references (each
// record points at its module, its parent and a few dependencies) and repeated interned
// strings, written as a bare message and as a stored blob (schema block + value) through the
// zstd frame writer at level 3, and read back. Bytes per second count the uncompressed stream.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zstd.h>

#include "graph_serde/core/serde.h"
#include "zstd/encoder.h"

namespace {

using namespace vorn::graph_serde;

// The values run from 0 without gaps; the fixture casts i % 3 to this type, and the 3 given to
// plain_enum below matches the number of enumerators.
enum class UnitKind : uint8_t { Module = 0, Class = 1, Function = 2 };
constexpr auto graph_serde_describe(std::type_identity<UnitKind>) { return plain_enum<UnitKind, 3>("UnitKind"); }

// The string views own nothing: the fixture points them at text interned in its arena, so the
// arena must outlive the module.
struct Module {
  std::string_view name;
  std::string_view path;
  uint32_t id = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Module>) {
    return record("Module", field<&Module::name>("name"), field<&Module::path>("path"), field<&Module::id>("id"));
  }
};

// The module, parent and deps pointers do not own their targets, which live in boxes held by
// Graph. Several records can point at the same target, and this gives the format its shared
// references.
struct Record {
  std::string_view name;
  uint32_t line = 0;
  uint32_t end_line = 0;
  Module* module = nullptr;
  std::optional<Record*> parent;
  std::vector<Record*> deps;
  std::array<uint8_t, 16> hash{};
  UnitKind kind = UnitKind::Function;
  friend constexpr auto graph_serde_describe(std::type_identity<Record>) {
    return record("Record", field<&Record::name>("name"), field<&Record::line>("line"),
                  field<&Record::end_line>("end_line"), field<&Record::module>("module"),
                  field<&Record::parent>("parent"), field<&Record::deps>("deps"), field<&Record::hash>("hash"),
                  field<&Record::kind>("kind"));
  }
};

struct Graph {
  StableVec<StableBox<Module>> modules;
  StableVec<StableBox<Record>> records;
  friend constexpr auto graph_serde_describe(std::type_identity<Graph>) {
    // The lambda takes the decoded vectors in the order the fields are listed, modules and then
    // records, so both orders must change together.
    return record("Graph", field<&Graph::modules>("modules"), field<&Graph::records>("records"))
        .with_make([](auto&& m, auto&& r) { return Graph{std::move(m), std::move(r)}; });
  }
};

// One module per 100 records; names drawn from n/5 distinct interned texts.
struct Fixture {
  // Declared before graph because members are initialized in that order and destroyed in reverse:
  // the graph's vectors are built on the arena and must go before it.
  StableAllocRef arena = StableAlloc::create();
  Graph graph{StableVec<StableBox<Module>>(*arena), StableVec<StableBox<Record>>(*arena)};

  explicit Fixture(size_t n) {
    // The fixed seed gives the same graph for the same n, so sizes and rates can be compared
    // between runs.
    std::mt19937 rng(42);
    std::vector<Module*> modules;
    // The extra module keeps the list from being empty when n is below 100. With n = 1000 there
    // are 11 modules, and i / 100 reaches at most 9.
    for (size_t m = 0; m < n / 100 + 1; ++m) {
      Module mod{arena->intern_str(fmt::format("pkg.sub_{}.module_{}", m / 10, m)),
                 arena->intern_str(fmt::format("src/pkg/sub_{}/module_{}.py", m / 10, m)), static_cast<uint32_t>(m)};
      // Keeps the address of the boxed module, not of the vector slot; records use it later, after
      // more modules have been pushed.
      modules.push_back(graph.modules.push(StableBox<Module>::create(*arena, mod)).get());
    }
    std::vector<Record*> records;
    for (size_t i = 0; i < n; ++i) {
      Record r;
      // With n = 1000 this picks among 201 names, so a name is shared by about five records on
      // average.
      r.name = arena->intern_str(fmt::format("func_{}", rng() % (n / 5 + 1)));
      r.line = static_cast<uint32_t>(i % 5000);
      r.end_line = r.line + 10;
      r.module = modules[i / 100];
      // Makes parent chains of four records: 4 has no parent, 5 points to 4, 6 to 5 and 7 to 6.
      // Record 0 has none either, so i - 1 cannot wrap below zero.
      if (i % 4 != 0) r.parent = records[i - 1];
      // Adds zero to three dependencies, possibly the same one twice. The current record is not in
      // the list yet, so links go only to earlier records and the graph has no cycles. The first
      // record gets none.
      for (size_t d = 0, k = rng() % 4; d < k && !records.empty(); ++d) r.deps.push_back(records[rng() % records.size()]);
      // Random bytes hardly compress, so these 16 bytes per record put a floor under the frame
      // size.
      for (auto& b : r.hash) b = static_cast<uint8_t>(rng());
      r.kind = static_cast<UnitKind>(i % 3);
      records.push_back(graph.records.push(StableBox<Record>::create(*arena, std::move(r))).get());
    }
  }
};

std::vector<uint8_t> encode_message(const Graph& g) {
  SerializeSession session;
  return to_bytes(g, session);
}

// Bytes pass from the sink through the output adapter into the level 3 encoder. The schema goes
// first because the reader needs it to decode the value, and both are written with one session.
std::vector<uint8_t> encode_blob_zstd(const Graph& g) {
  vorn::zstd::Encoder encoder(3);
  serialize::WriterOutput<vorn::zstd::Encoder> output(encoder);
  serialize::Sink sink(output);
  SerializeSession session;
  Schema::of<Graph>().write_schema(session, sink);
  GraphSerde<Graph>::serialize(g, session, sink);
  // Must come before finish(), so that bytes still held in the sink reach the encoder before the
  // frame is closed.
  sink.flush();
  return std::move(encoder).finish();
}

// Streams the decompressed frame into a source, as the baseline loader does.
class ZstdInput final : public serialize::Input {
 public:
  // Owns the decompression context but only points at the frame, so the caller's bytes must stay
  // alive while this input is read.
  explicit ZstdInput(std::span<const uint8_t> frame) : dctx_(ZSTD_createDCtx()), in_{frame.data(), frame.size(), 0} {}
  ~ZstdInput() override { ZSTD_freeDCtx(dctx_); }
  size_t read(std::span<uint8_t> buf) override {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    // One call may take in compressed bytes without producing output, for example while reading a
    // header. The loop goes on until there is output or the input is used up, since returning 0
    // early would look like the end of the stream.
    while (out.pos == 0 && in_.pos < in_.size) {
      const size_t r = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(r)) throw vorn::IoError(vorn::IoErrorKind::InvalidData, ZSTD_getErrorName(r));
    }
    return out.pos;
  }

 private:
  ZSTD_DCtx* dctx_;
  ZSTD_inBuffer in_;
};

void BM_GraphSerde_EncodeMessage(benchmark::State& state) {
  const Fixture f(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_message(f.graph);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_GraphSerde_DecodeMessage(benchmark::State& state) {
  const Fixture f(static_cast<size_t>(state.range(0)));
  const auto bytes = encode_message(f.graph);
  for (auto _ : state) {
    // A new session and arena for each iteration, so no decoded objects carry over; creating and
    // freeing them is part of the measured time.
    DeserializeSession session(StableAlloc::create());
    Graph g = from_bytes<Graph>(session, bytes);
    benchmark::DoNotOptimize(g.records.len());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size() * state.iterations()));
}

void BM_GraphSerde_EncodeBlobZstd3(benchmark::State& state) {
  const Fixture f(static_cast<size_t>(state.range(0)));
  // Encodes once outside the loop to learn the uncompressed size from the frame. The dereference
  // requires that the encoder stored that size.
  const uint64_t raw = *vorn::zstd::read_frame_content_size(encode_blob_zstd(f.graph));
  size_t frame = 0;
  for (auto _ : state) {
    auto out = encode_blob_zstd(f.graph);
    frame = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts uncompressed bytes, not the smaller frame; dividing stream_bytes by
  // frame_bytes gives the compression ratio.
  state.SetBytesProcessed(static_cast<int64_t>(raw * state.iterations()));
  state.counters["stream_bytes"] = static_cast<double>(raw);
  state.counters["frame_bytes"] = static_cast<double>(frame);
}

void BM_GraphSerde_DecodeBlobZstd3(benchmark::State& state) {
  const Fixture f(static_cast<size_t>(state.range(0)));
  const auto frame = encode_blob_zstd(f.graph);
  const uint64_t raw = *vorn::zstd::read_frame_content_size(frame);
  // Built once outside the loop, so only reading the stored schema against it is timed.
  const Schema predefined = Schema::of<Graph>();
  for (auto _ : state) {
    ZstdInput input(frame);
    // raw limits the source to the uncompressed length, which covers both the schema block and the
    // value.
    Source source = Source::new_bounded(input, raw);
    // Reads in the order encode_blob_zstd wrote: the schema has to be consumed first, which leaves
    // the source at the start of the value. The value is then decoded by the schema from the
    // stream.
    const Schema decoded = Schema::read(predefined, source);
    DeserializeSession session(StableAlloc::create());
    Graph g = GraphSerde<Graph>::deserialize(session, source, decoded.root());
    benchmark::DoNotOptimize(g.records.len());
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw * state.iterations()));
}

// Runs with 1000, 10000 and 100000 records.
BENCHMARK(BM_GraphSerde_EncodeMessage)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphSerde_DecodeMessage)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphSerde_EncodeBlobZstd3)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphSerde_DecodeBlobZstd3)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);

}  // namespace
