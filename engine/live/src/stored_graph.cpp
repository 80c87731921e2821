#include "live/stored_graph.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "base/log.h"
#include "env/role_config.h"
#include "graph_serde/core/serde.h"
#include "kv/provider.h"
#include "live/error.h"
#include "live/session.h"
#include "zstd/encoder.h"

namespace vorn::live {

namespace {

using namespace graph_serde;

// Inside a catch block: the error being handled under `context`.
[[noreturn]] void fail(std::string context) { throw SessionError(Generic{vorn::Error::wrap(std::move(context))}); }

// Runs `step`; whatever it throws is wrapped under `context`.
template <class Fn>
auto step(const char* context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    fail(context);
  }
}

kv::Bytes key_of(const Uuid& id) { return {id.bytes().data(), id.bytes().size()}; }

}  // namespace

std::vector<uint8_t> encode_stored_pgraph(const pgraph::CorePGraph& graph) {
  static const Schema schema = Schema::of<pgraph::CorePGraph>();
  // The writer follows references by recursion: run it where deep graphs have room.
  return on_deep_stack([&] {
    std::optional<zstd::Encoder> encoder;
    step("Cannot create zstd encoder", [&] { encoder.emplace(3); });
    serialize::WriterOutput<zstd::Encoder> output(*encoder);
    serialize::Sink sink(output);
    SerializeSession session;
    step("cannot write program schema", [&] { schema.write_schema(session, sink); });
    step("Cannot serialize program", [&] { GraphSerde<pgraph::CorePGraph>::serialize(graph, session, sink); });
    step("Cannot flush serializer", [&] { sink.flush(); });
    return step("Cannot finish zstd encoder", [&] { return std::move(*encoder).finish(); });
  });
}

std::vector<uint8_t> decompress_stored_pgraph(std::span<const uint8_t> blob) {
  return step("decompressing baseline", [&] { return zstd::decompress_frame(blob, kMaxBaselineContent); });
}

void Session::save(const env::RoleConfig& role, const Uuid& job_id) {
  pgraph.core.normalize_coverage();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<uint8_t> blob = encode_stored_pgraph(pgraph.core);
  if (role.env.typ != env::EnvType::Offline) {
    const std::unique_ptr<kv::KvProvider> kv = step("Cannot create kv client", [&] { return kv::connect(role); });
    step("saving program to kv store", [&] { kv->put(kv::EntryKind::PGraph, key_of(job_id), blob, {}); });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log::info("live", "Baseline saved, compressed={}kb time={:3}s", blob.size() / 1024, secs);
}

pgraph::CorePGraph Session::load_by_job_id(StableAllocRef arena, const Uuid& job_id, kv::KvProvider& kv) {
  const std::vector<uint8_t> blob =
      step("loading program from KV store", [&] { return kv.get_owned(kv::EntryKind::PGraph, key_of(job_id)); });
  return load_pgraph(std::move(arena), blob, zstd::read_frame_content_size(blob));
}

pgraph::CorePGraph Session::load_pgraph(StableAllocRef arena, std::span<const uint8_t> blob,
                                        std::optional<uint64_t> content_size) {
  if (!content_size)
    throw SessionError(Generic{vorn::Error("baseline zstd frame has no recorded content size; regenerate the baseline")});
  // The content is decompressed in full before decoding: its true length, not the header's
  // word, is then the budget every count in the data is checked against.
  const std::vector<uint8_t> content = decompress_stored_pgraph(blob);
  if (content.size() != *content_size) {
    try {
      throw IoError(IoErrorKind::InvalidData,
                    fmt::format("content of {} bytes, {} expected", content.size(), *content_size));
    } catch (...) {
      fail("decompressing baseline");
    }
  }
  static const Schema predefined = Schema::of<pgraph::CorePGraph>();
  DeserializeSession session(std::move(arena));
  pgraph::CorePGraph graph = on_deep_stack([&] {
    Source source = Source::over_bytes(content);
    const Schema stored =
        step("reading program schema", [&] { return decoding([&] { return Schema::read(predefined, source); }); });
    return step("deserializing baseline", [&] {
      return session.all_or_nothing([&] {
        pgraph::CorePGraph g =
            decoding([&] { return GraphSerde<pgraph::CorePGraph>::deserialize(session, source, stored.root()); });
        // The graph must own every object of the kinds its containers hold: the session goes
        // now, and such an object outside them (only damaged data places one) would never be
        // freed. Refused, the decode is rolled back whole.
        size_t outside = 0;
        for (const TypeKey type : {type_key<pgraph::ModuleEnv>(), type_key<pgraph::SourceModuleCore>(),
                                   type_key<pgraph::ModuleCore>(), type_key<pgraph::CodeUnit>(),
                                   type_key<pgraph::CoverageSpan>(), type_key<pgraph::JobRef>()})
          outside += session.count_unowned(type);
        if (outside != 0)
          throw IoError(IoErrorKind::InvalidData, fmt::format("{} objects outside the graph", outside));
        return g;
      });
    });
  });
  log::debug("live", "Decompressed program: {} -> {}", blob.size(), content.size());
  return graph;
}

}  // namespace vorn::live
