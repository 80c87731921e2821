// An application's coverage bundles on one connection, as the master receives them: each
// decoded on the connection's session and merged into the live graph; when the connection
// goes, the bundles' objects are released as the master releases them. Damaged bundles end
// the connection with an error; the live graph stays one the master can save.
#include "fuzz_support.h"
#include "pgraph/fat_deps_collector.h"
#include "pgraph/pgraph_map.h"

using namespace vorn;
using namespace vorn::pgraph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::set_up();
  const auto messages = fuzz::split_messages({data, size});
  PGraph live(graph_serde::StableAlloc::create(), JobRef{});
  fuzz::FuzzLoader loader(live);
  {
    PGraphMap map(live, loader, /*check_content=*/true);
    graph_serde::DeserializeSession session(graph_serde::StableAlloc::create(),
                                            graph_serde::DeserializeSession::Unowned::kDestroy);
    try {
      for (std::span<const uint8_t> m : messages)
        map.add_fat_collector(graph_serde::from_bytes<FatDepsCollector>(session, m), session);
    } catch (const IoError&) {
      // The connection is abandoned with its session.
    }
    FatDepsCollector::drop_from_session(session);
  }
  fuzz::check_saveable("fat deps collector fuzzer", live);
  return 0;
}
