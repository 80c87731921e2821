// Decodes arbitrary bytes as a logical path message and as a stored logical root; either
// yields a value or an IoError. A decoded value must encode again and decode to the same
// kind of root and relative path. (Not always to the same root: a URI is normalized on every
// interning, and normalizing is not idempotent for white space before trailing slashes.)
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/log.h"
#include "lpath/logical_root_serde.h"

namespace {

using namespace vorn;

void check_message(std::span<const uint8_t> bytes) {
  lpath::LogicalPathBuf path;
  try {
    path = decode_msg<lpath::LogicalPathBuf>(bytes);
  } catch (const IoError&) {
    return;
  }
  // Decoded text is UTF-8, so the value always encodes.
  const std::vector<uint8_t> again = encode_msg(path);
  const auto back = decode_msg_exact<lpath::LogicalPathBuf>(again);
  check(back.root->value().index() == path.root->value().index() && back.rel_path == path.rel_path,
        "logical path message round trip");
}

void check_stored(std::span<const uint8_t> bytes) {
  static const graph_serde::Schema schema = graph_serde::Schema::of<lpath::LogicalRootRef>();
  graph_serde::DeserializeSession ds(graph_serde::StableAlloc::create());
  graph_serde::Source src = graph_serde::Source::over_bytes(bytes);
  lpath::LogicalRootRef root;
  try {
    root = graph_serde::GraphSerde<lpath::LogicalRootRef>::deserialize(ds, src, schema.root());
  } catch (const IoError&) {
    return;
  }
  graph_serde::SerializeSession ss;
  const std::vector<uint8_t> again = graph_serde::to_bytes(root, ss);
  graph_serde::DeserializeSession ds2(graph_serde::StableAlloc::create());
  const lpath::LogicalRootRef back = graph_serde::from_bytes<lpath::LogicalRootRef>(ds2, again);
  check(back->tag() == root->tag(), "stored logical root round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    lpath::LogicalRootRegistry::init();
    log::set_min_level(log::Level::Critical);  // interning logs every new root
    return true;
  }();
  (void)ready;
  std::span<const uint8_t> bytes(data, size);
  check_message(bytes);
  check_stored(bytes);
  return 0;
}
