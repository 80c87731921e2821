// A syncer on the master fed one connection's messages (a u32 length before each): the
// first as the process's graph, the others as deltas, in order, until one is refused, as the
// master drops the connection then. Whatever was merged must leave a live graph the master
// can still save and load.
#include "../../pgraph/fuzz/fuzz_support.h"
#include "live/coverage_syncer.h"
#include "live/error.h"
#include "live/stored_graph.h"
#include "graph_fixture.h"
#include "zstd/encoder.h"

using namespace vorn;

// A master's language session whose loader finds a module at every path it is asked for.
using FuzzLang = live::testing::LoaderLang<pgraph::fuzz::FuzzLoader>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pgraph::fuzz::set_up();
  const auto messages = pgraph::fuzz::split_messages({data, size});
  if (messages.empty()) return 0;
  FuzzLang master;
  {
    auto syncer = live::CoverageSyncer::create("worker #0", master);
    try {
      for (size_t i = 0; i < messages.size(); ++i) {
        if (i == 0) syncer->sync_baseline(messages[i]);
        else syncer->sync_delta_buf(messages[i]);
      }
      // A second whole graph on the connection is refused, never merged.
      syncer->sync_baseline(messages[0]);
      pgraph::fuzz::die("coverage syncer fuzzer", "a second graph was accepted");
    } catch (const IoError&) {
    }
  }
  live::Session& s = master.inner();
  s.pgraph.core.normalize_coverage();
  std::vector<uint8_t> blob;
  try {
    blob = live::encode_stored_pgraph(s.pgraph.core);
  } catch (const live::SessionError& e) {
    pgraph::fuzz::die("coverage syncer fuzzer", fmt::format("the merged graph cannot be saved: {}", e.message()));
  }
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  try {
    const pgraph::CorePGraph back = live::Session::load_pgraph(arena, blob, zstd::read_frame_content_size(blob));
    if (back.modules.len() != s.pgraph.core.modules.len() || back.spans.len() != s.pgraph.core.spans.len())
      pgraph::fuzz::die("coverage syncer fuzzer", "the merged graph loads back with other counts");
  } catch (const live::SessionError& e) {
    pgraph::fuzz::die("coverage syncer fuzzer", fmt::format("the merged graph does not load: {}", e.message()));
  }
  return 0;
}
