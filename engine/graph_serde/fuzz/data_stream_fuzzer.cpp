// Data streams from arbitrary bytes: the first byte picks a bare message (decoded with the
// program's own schema) or a stored blob (schema block, then the value). Decoding returns a
// graph or an error, never crashes; a decoded graph written again and read back has the
// same content and sharing.
#include <cstdio>
#include <cstdlib>

#include "../tests/sample_graph.h"
#include "base/log.h"

using namespace vorn;
using namespace vorn::graph_serde;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "data stream fuzzer: %s\n", what);
  std::abort();
}

sample::Graph decode(DeserializeSession& session, std::span<const uint8_t> bytes, bool blob) {
  if (!blob) return from_bytes<sample::Graph>(session, bytes);
  static const Schema predefined = Schema::of<sample::Graph>();
  Source source = Source::over_bytes(bytes);
  const Schema decoded = Schema::read(predefined, source);
  return GraphSerde<sample::Graph>::deserialize(session, source, decoded.root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_min_level(log::Level::Critical);  // damaged strings are logged
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const bool blob = data[0] & 1;

  DeserializeSession session(StableAlloc::create());
  std::optional<sample::Graph> graph;
  try {
    graph.emplace(decode(session, {data + 1, size - 1}, blob));
  } catch (const IoError&) {
    return 0;
  }

  SerializeSession writer;
  std::vector<uint8_t> message;
  try {
    message = to_bytes(*graph, writer);
  } catch (const IoError& e) {
    // A decoded graph can hold values the writer refuses (none today); nothing to compare.
    return 0;
  }
  DeserializeSession again(StableAlloc::create());
  std::optional<sample::Graph> back;
  try {
    back.emplace(from_bytes<sample::Graph>(again, message));
  } catch (const IoError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    die("a message written from a decoded graph does not read back");
  }
  if (sample::dump(*back) != sample::dump(*graph)) die("round trip changed the graph");
  return 0;
}
