/*
 * Turns the graph's pending changes into one message for the master and then empties them. Both
 * public shortcuts end in the take_delta that is given a writer, which prepares the session,
 * writes the bytes and attaches the session state reached. The session remembers what it has
 * written, so messages depend on the order in which they were made.
 */
#include "run/coverage_msg.h"

#include <unordered_set>

#include "base/error.h"
#include "graph_serde/core/deep_stack.h"
#include "graph_serde/core/graph_serde.h"
#include "pgraph/pgraph.h"

namespace vorn::run {

CoverageMsg take_delta(pgraph::PGraph& graph, graph_serde::SerializeSession& session, bool with_graph) {
  return take_delta(graph, session, with_graph, [](const pgraph::PGraphDelta& d, graph_serde::SerializeSession& s) {
    return graph_serde::to_bytes(d, s);
  });
}

CoverageMsg take_forked_delta(pgraph::PGraph& graph, graph_serde::SerializeSession& session,
                              std::vector<uint64_t> base) {
  // With with_graph false the result is always a cov::Delta, so this std::get cannot throw.
  auto d = std::get<cov::Delta>(take_delta(graph, session, false));
  return cov::ForkedDelta{std::move(base), std::move(d.delta), std::move(d.snapshot)};
}

CoverageMsg take_delta(pgraph::PGraph& graph, graph_serde::SerializeSession& session, bool with_graph,
                       const DeltaWriter& write_delta) {
  check(graph.delta.has_value(), "a flushing session has delta coverage");
  pgraph::PGraphDelta& delta = *graph.delta;

  // A module changed more than once is re-sent once.
  std::unordered_set<const pgraph::SourceModuleCore*> seen;
  std::erase_if(delta.modules, [&](const pgraph::SourceModuleCore* m) { return !seen.insert(m).second; });

  // Changed modules are written in full again, not as references to their stale contents.
  for (pgraph::SourceModuleCore* m : delta.modules) {
    session.forget(graph_serde::type_key<pgraph::SourceModuleCore>(), m);
    session.forget(graph_serde::type_key<pgraph::ModuleCore>(), m->inner);
    for (const auto& unit : m->units) session.forget(graph_serde::type_key<pgraph::CodeUnit>(), unit.get());
  }

  // Taken after the forgets above and before the first write: this is the state a failed write
  // returns to.
  const std::vector<uint64_t> before = session.take_state_snapshot();
  CoverageMsg out;
  try {
    // One trip to the codec's deep stack for both writes (each would otherwise start its own).
    graph_serde::on_deep_stack([&] {
      if (with_graph) {
        // The graph goes first because both writes share one session, and the delta may refer to
        // objects the graph has already written.
        std::vector<uint8_t> core = graph_serde::to_bytes(graph.core, session);
        std::vector<uint8_t> bytes = write_delta(delta, session);
        out = cov::BaselineAndDelta{std::move(core), std::move(bytes), session.take_state_snapshot()};
      } else {
        std::vector<uint8_t> bytes = write_delta(delta, session);
        out = cov::Delta{std::move(bytes), session.take_state_snapshot()};
      }
    });
  } catch (...) {
    session.rollback(before);
    throw;
  }
  // Reached only when everything was written; after an exception the delta stays for the next
  // attempt.
  delta.clear();
  return out;
}

}  // namespace vorn::run
