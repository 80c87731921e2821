// The stored-graph loader: the input is a stored graph's content (schema block, then the
// graph), put into a frame that records its size honestly, so that the fuzzer reaches the
// decoder; the input is also tried as a whole blob as it comes. Anything may be refused;
// nothing may stop the process, and a graph that loads can be written again.
#include "../../pgraph/fuzz/fuzz_support.h"
#include "live/error.h"
#include "live/session.h"
#include "live/stored_graph.h"
#include "zstd/encoder.h"

using namespace vorn;

namespace {

void try_load(std::span<const uint8_t> blob) {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  try {
    const pgraph::CorePGraph g = live::Session::load_pgraph(arena, blob, zstd::read_frame_content_size(blob));
    (void)live::encode_stored_pgraph(g);
  } catch (const live::SessionError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pgraph::fuzz::set_up();
  zstd::Encoder encoder(3);
  encoder.write_all({data, size});
  try_load(std::move(encoder).finish());
  try_load({data, size});
  return 0;
}
