// The stored program graph: the blob written by `Session::save`, read back by `load_pgraph`
// and through the stand-in key-value service by `load_by_job_id`; blobs that lie about their
// size, end early, carry trailing bytes or data counts beyond their content; stored graphs of
// an older shape.
#include "live/stored_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/log.h"
#include "env/role_config.h"
#include "graph_fixture.h"
#include "kv/provider.h"
#include "live/error.h"
#include "live/session.h"
#include "net_fixture.h"
#include "zstd/encoder.h"

namespace vorn::live {

namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace stored_graph_test {

using graph_serde::StableAlloc;
using testing::Fixture;

// The text of the session error `fn` throws.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SessionError& e) {
    return e.message();
  }
  return "<no error>";
}

env::RoleConfig role(env::EnvType typ, std::string kv_addr) {
  env::RoleConfig rc;
  rc.env.typ = typ;
  rc.env.insecure = true;
  rc.env.kv_addr = std::move(kv_addr);
  rc.role = &env::kCollectorRole;
  return rc;
}

struct GraphSession {
  Fixture f;
  GraphSession(int tests = 20) { testing::fill_graph(f.session->pgraph, tests); }
  pgraph::CorePGraph& core() { return f.session->pgraph.core; }
};

std::string dump(const pgraph::CorePGraph& g) { return pgraph::merge_testing::dump_graph(g); }

// A loaded graph with the arena its objects live in (declared first, so it goes last).
struct Loaded {
  graph_serde::StableAllocRef arena = StableAlloc::create();
  pgraph::CorePGraph graph;
};

Loaded load(std::span<const uint8_t> blob) {
  graph_serde::StableAllocRef arena = StableAlloc::create();
  pgraph::CorePGraph g = Session::load_pgraph(arena, blob, zstd::read_frame_content_size(blob));
  return Loaded{arena, std::move(g)};
}

// A frame of `content` as the writer makes it; `recorded` overrides the header's size.
std::vector<uint8_t> frame_of(std::span<const uint8_t> content, std::optional<uint64_t> recorded = std::nullopt) {
  zstd::Encoder e(3);
  e.write_all(content);
  std::vector<uint8_t> frame = std::move(e).finish();
  if (recorded)
    for (int i = 0; i < 8; ++i) frame[6 + i] = static_cast<uint8_t>(*recorded >> (8 * i));
  return frame;
}

std::vector<uint8_t> schema_block() {
  std::vector<uint8_t> out;
  graph_serde::serialize::VecOutput output(out);
  graph_serde::serialize::Sink sink(output);
  graph_serde::SerializeSession s;
  graph_serde::Schema::of<pgraph::CorePGraph>().write_schema(s, sink);
  sink.flush();
  return out;
}

TEST(StoredGraph, SavedOfflineLoadsBackTheSameGraph) {
  GraphSession s;  // interns its roots (logged once per process) before the capture
  log::CaptureSink logs;
  // Offline, nothing is sent: the address would refuse any connection.
  s.f.session->save(role(env::EnvType::Offline, "127.0.0.1:1"), Uuid::new_v4());
  const std::vector<uint8_t> blob = encode_stored_pgraph(s.core());
  // Other info lines (logical roots interned on first use) are not the save's.
  std::vector<std::string> infos;
  for (const auto& m : logs.messages(log::Level::Info))
    if (m.starts_with("Baseline saved")) infos.push_back(m);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with(fmt::format("Baseline saved, compressed={}kb time=", blob.size() / 1024))) << infos[0];
  EXPECT_TRUE(infos[0].ends_with("s")) << infos[0];

  // The save normalised the live graph's coverage; the blob holds that graph.
  for (const auto& e : s.core().spans)
    for (const auto& [m, hits] : e.value->collector.probe_hits_by_mod) EXPECT_EQ(hits.size(), 1u);
  const Loaded back = load(blob);
  EXPECT_EQ(dump(back.graph), dump(s.core()));
  EXPECT_EQ(back.graph.job->pretty_id, s.core().job->pretty_id);
  const auto debug = logs.messages(log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      fmt::format("Decompressed program: {} -> {}", blob.size(), *zstd::read_frame_content_size(blob))),
            debug.end());
}

TEST(StoredGraph, ThroughTheStandInByJobId) {
  env::testing::StandIn daemon;
  const env::RoleConfig rc = role(env::EnvType::Local, "127.0.0.1:" + std::to_string(daemon.kv_port));
  GraphSession s;
  const Uuid job = Uuid::new_v4();
  {
    log::CaptureSink quiet;
    s.f.session->save(rc, job);
  }
  const std::unique_ptr<kv::KvProvider> kv = kv::connect(rc);
  const graph_serde::StableAllocRef arena = StableAlloc::create();
  const pgraph::CorePGraph back = Session::load_by_job_id(arena, job, *kv);
  EXPECT_EQ(dump(back), dump(s.core()));

  EXPECT_EQ(error_of([&] { Session::load_by_job_id(StableAlloc::create(), Uuid::new_v4(), *kv); }),
            "loading program from KV store: Item not found in KV server");

  // Another entry's bytes under a job: a value that is no frame.
  const Uuid junk = Uuid::new_v4();
  const std::string text = "not a graph";
  kv->put(kv::EntryKind::PGraph, {junk.bytes().data(), 16}, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
          {});
  EXPECT_EQ(error_of([&] { Session::load_by_job_id(StableAlloc::create(), junk, *kv); }),
            "baseline zstd frame has no recorded content size; regenerate the baseline");
}

TEST(StoredGraph, SaveWithTheServiceDown) {
  env::RoleConfig rc = role(env::EnvType::Local, "");
  {
    env::testing::StandIn daemon;
    rc.env.kv_addr = "127.0.0.1:" + std::to_string(daemon.kv_port);
  }  // stopped
  GraphSession s;
  log::CaptureSink logs;
  const std::string e = error_of([&] { s.f.session->save(rc, Uuid::new_v4()); });
  EXPECT_TRUE(e.starts_with("Cannot create kv client: ") || e.starts_with("saving program to kv store: ")) << e;
  EXPECT_TRUE(logs.messages(log::Level::Info).empty()) << "nothing is reported saved";
}

// Each case fails with its context text over the cause, and the process lives on.
TEST(StoredGraph, BlobsThatLie) {
  GraphSession s;
  const std::vector<uint8_t> blob = encode_stored_pgraph(s.core());
  const uint64_t size = *zstd::read_frame_content_size(blob);
  const std::vector<uint8_t> content = zstd::decompress_frame(blob);
  auto with_size = [&](uint64_t recorded) {
    std::vector<uint8_t> b = blob;
    for (int i = 0; i < 8; ++i) b[6 + i] = static_cast<uint8_t>(recorded >> (8 * i));
    return b;
  };
  // Data whose first count after the schema says 2^32 - 1 elements, padded to 1,023 bytes.
  std::vector<uint8_t> forged_count = schema_block();
  for (int i = 0; i < 4; ++i) forged_count.push_back(0xFF);
  forged_count.resize(std::max<size_t>(forged_count.size(), 1023), 0);
  std::vector<uint8_t> trailing = blob;
  trailing.push_back(0x28);

  const struct {
    const char* label;
    std::vector<uint8_t> blob;
    std::string prefix;
  } cases[] = {
      {"header says 2^40", with_size(uint64_t{1} << 40), "decompressing baseline: stored frame: content size"},
      {"header over the cap", with_size(kMaxBaselineContent + 1), "decompressing baseline: stored frame: content size"},
      {"header one short", with_size(size - 1), "decompressing baseline: "},
      {"header one long", with_size(size + 1), "decompressing baseline: "},
      {"byte after the frame", trailing, "decompressing baseline: stored frame: 1 bytes after the frame"},
      {"cut short", std::vector<uint8_t>(blob.begin(), blob.end() - 5), "decompressing baseline: "},
      {"count beyond the content", frame_of(forged_count), "deserializing baseline: "},
      {"count beyond, header says 2^40", frame_of(forged_count, uint64_t{1} << 40), "decompressing baseline: "},
      {"no schema", frame_of(std::vector<uint8_t>(content.begin() + static_cast<ptrdiff_t>(schema_block().size()),
                                                  content.end())),
       "reading program schema: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string e = error_of([&] { load(c.blob); });
    EXPECT_TRUE(e.starts_with(c.prefix)) << e;
  }
  // Without a recorded size there is no budget to decode against.
  EXPECT_EQ(error_of([&] { Session::load_pgraph(StableAlloc::create(), blob, std::nullopt); }),
            "baseline zstd frame has no recorded content size; regenerate the baseline");
  EXPECT_EQ(error_of([&] { Session::load_pgraph(StableAlloc::create(), blob, size + 1); }),
            fmt::format("decompressing baseline: content of {} bytes, {} expected", size, size + 1));
}

// Every prefix and a single-byte change at every position of a real blob: an error or a
// graph, never a crash or a leak (run under AddressSanitizer in CI). Damaged data can leave
// a decoded span outside the graph's span map; such a blob is refused.
TEST(StoredGraph, TruncationAndByteFlipSweep) {
  GraphSession s(3);  // one test span per module
  const std::vector<uint8_t> blob = encode_stored_pgraph(s.core());
  ASSERT_EQ(error_of([&] { load(blob); }), "<no error>");
  for (size_t n = 0; n < blob.size(); ++n)
    EXPECT_NE(error_of([&] { load(std::span(blob).first(n)); }), "<no error>") << n;
  // The content itself, cut at every length, framed honestly. The schema block (swept by the
  // format's own tests) only at every 7th byte, the graph after it at every byte.
  const std::vector<uint8_t> content = zstd::decompress_frame(blob);
  const size_t schema = schema_block().size();
  auto next = [&](size_t i) { return i < schema ? i + 7 : i + 1; };
  for (size_t n = 0; n < content.size(); n = next(n))
    EXPECT_NE(error_of([&] { load(frame_of(std::span(content).first(n))); }), "<no error>") << n;
  // One change per byte, the kind taking turns: zero, all ones, the low bit flipped.
  for (size_t i = 0; i < content.size(); i = next(i)) {
    const uint8_t kinds[] = {0, 0xFF, static_cast<uint8_t>(content[i] ^ 1)};
    std::vector<uint8_t> c = content;
    c[i] = kinds[i % 3] == content[i] ? static_cast<uint8_t>(content[i] ^ 1) : kinds[i % 3];
    (void)error_of([&] { load(frame_of(c)); });
  }
}

// A stored "CorePGraph" of an older program: one field it had is gone now, and the fields
// added since (`not_loaded`, `global_hits`) are absent and take their defaults.
struct OldCorePGraph {
  graph_serde::StableVec<graph_serde::StableBox<pgraph::ModuleEnv>> module_envs;
  graph_serde::StableVec<graph_serde::StableBox<pgraph::SourceModuleCore>> modules;
  pgraph::SpanMap spans;
  graph_serde::StableVec<graph_serde::StableBox<pgraph::ModuleCore>> bin_modules;
  std::vector<uint32_t> retired;
  pgraph::JobRef* job;
  friend constexpr auto graph_serde_describe(std::type_identity<OldCorePGraph>) {
    using namespace graph_serde;
    return record("CorePGraph", field<&OldCorePGraph::module_envs>("module_envs"),
                  field<&OldCorePGraph::modules>("modules"), field<&OldCorePGraph::spans>("spans"),
                  field<&OldCorePGraph::bin_modules>("bin_modules"), field<&OldCorePGraph::retired>("retired"),
                  field<&OldCorePGraph::job>("job"));
  }
};

TEST(StoredGraph, AnOlderShapeLoads) {
  graph_serde::StableAllocRef arena = StableAlloc::create();
  pgraph::JobRef job;
  job.pretty_id = "j1214.7";
  job.branch = "old-branch";
  using graph_serde::StableBox;
  using graph_serde::StableVec;
  OldCorePGraph old{StableVec<StableBox<pgraph::ModuleEnv>>(*arena), StableVec<StableBox<pgraph::SourceModuleCore>>(*arena),
                    pgraph::SpanMap(*arena), StableVec<StableBox<pgraph::ModuleCore>>(*arena), {1, 2, 3}, &job};
  zstd::Encoder encoder(3);
  graph_serde::serialize::WriterOutput<zstd::Encoder> output(encoder);
  graph_serde::serialize::Sink sink(output);
  graph_serde::SerializeSession session;
  graph_serde::Schema::of<OldCorePGraph>().write_schema(session, sink);
  graph_serde::GraphSerde<OldCorePGraph>::serialize(old, session, sink);
  sink.flush();
  const std::vector<uint8_t> blob = std::move(encoder).finish();

  const Loaded back = load(blob);
  EXPECT_EQ(back.graph.job->branch, "old-branch");
  EXPECT_EQ(back.graph.job->pretty_id, "j1214.7");
  EXPECT_EQ(back.graph.modules.len(), 0u);
  EXPECT_TRUE(back.graph.not_loaded.empty());
  EXPECT_TRUE(back.graph.global_hits.empty());
}

}  // namespace stored_graph_test
}  // namespace
}  // namespace vorn::live
