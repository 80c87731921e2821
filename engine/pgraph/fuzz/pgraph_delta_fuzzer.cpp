// A worker's messages on one connection, as the master receives them: the first decoded as
// the worker's whole graph, every later one as a graph delta, all on one session, each
// merged into the master's live graph as it arrives. Damaged messages end the connection
// with an error; whatever was merged leaves a graph the master can save.
#include "fuzz_support.h"
#include "pgraph/pgraph_map.h"

using namespace vorn;
using namespace vorn::pgraph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::set_up();
  const auto messages = fuzz::split_messages({data, size});
  if (messages.empty()) return 0;

  PGraph live(graph_serde::StableAlloc::create(), JobRef{});
  fuzz::FuzzLoader loader(live);
  {
    PGraphMap map(live, loader, /*check_content=*/true);
    graph_serde::DeserializeSession session(graph_serde::StableAlloc::create(),
                                            graph_serde::DeserializeSession::Unowned::kDestroy);
    std::optional<CorePGraph> first;
    try {
      first.emplace(graph_serde::from_bytes<CorePGraph>(session, messages[0]));
      map.sync_pgraph(*first);
      for (size_t i = 1; i < messages.size(); ++i)
        map.sync_delta(graph_serde::from_bytes<PGraphDelta>(session, messages[i]));
    } catch (const IoError&) {
      // The connection is abandoned with its session.
    }
  }
  fuzz::check_saveable("pgraph delta fuzzer", live);
  return 0;
}
