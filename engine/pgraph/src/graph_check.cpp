#include "pgraph/graph_check.h"

#include <unordered_set>

#include "graph_serde/core/errors.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/fat_deps_collector.h"
#include "pgraph/pgraph.h"

namespace vorn::pgraph {

namespace {

using graph_serde::fail;

void check_module(const SourceModuleCore& m) {
  uint32_t i = 0;
  const CodeUnit* prev = nullptr;
  for (auto it = m.units.iter(); const StableBox<CodeUnit>* box = it.next(); ++i) {
    const CodeUnit& u = **box;
    if (u.module != &m || u.ordinal != i) fail("source module {}: unit {} is listed at position {}", m.display(), u.display(), i);
    if (prev != nullptr && u.start < prev->start)
      fail("source module {}: unit {} starts at {} before the unit ahead of it at {}", m.display(), u.ordinal,
           u.start.value, prev->start.value);
    prev = &u;
  }
  if (prev != nullptr && m.size < prev->start)
    fail("source module {}: size {} is below the start {} of its last unit", m.display(), m.size.value,
         prev->start.value);
}

void check_unit(const CodeUnit& u) {
  const StableBox<CodeUnit>* at = u.module->units.get(u.ordinal);
  if (at == nullptr || at->get() != &u) fail("code unit {} is not listed at its ordinal in its module", u.display());
}

}  // namespace

void check_decoded_links(const graph_serde::DeserializeSession& session,
                         const graph_serde::DeserializeSession::Mark& since, const CorePGraph* graph) {
  using graph_serde::type_key;
  std::unordered_set<const SourceModuleCore*, AddrFoldHash> listed;
  if (graph != nullptr) {
    for (auto it = graph->modules.iter(); const StableBox<SourceModuleCore>* m = it.next();) listed.insert(m->get());
  }
  auto in_graph = [&](const SourceModuleCore& m) {
    if (graph != nullptr && !listed.contains(&m)) fail("source module {} is not one of the graph's modules", m.display());
  };
  session.for_each_decoded_since(since, type_key<SourceModuleCore>(), [&](void* p) {
    const auto& m = *static_cast<const SourceModuleCore*>(p);
    check_module(m);
    in_graph(m);
  });
  session.for_each_decoded_since(since, type_key<CodeUnit>(), [&](void* p) {
    const auto& u = *static_cast<const CodeUnit*>(p);
    check_unit(u);
    in_graph(*u.module);
  });
}

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// Each reads the record as declared, then checks what the read decoded.

pgraph::CorePGraph GraphSerde<pgraph::CorePGraph>::deserialize(DeserializeSession& session, Source& source,
                                                              const LogicalType& stored) {
  const DeserializeSession::Mark since = session.mark();
  pgraph::CorePGraph graph = Base::deserialize(session, source, stored);
  pgraph::check_decoded_links(session, since, &graph);
  return graph;
}

pgraph::PGraphDelta GraphSerde<pgraph::PGraphDelta>::deserialize(DeserializeSession& session, Source& source,
                                                                const LogicalType& stored) {
  const DeserializeSession::Mark since = session.mark();
  pgraph::PGraphDelta delta = Base::deserialize(session, source, stored);
  pgraph::check_decoded_links(session, since, nullptr);
  return delta;
}

pgraph::FatDepsCollector GraphSerde<pgraph::FatDepsCollector>::deserialize(DeserializeSession& session,
                                                                          Source& source, const LogicalType& stored) {
  const DeserializeSession::Mark since = session.mark();
  pgraph::FatDepsCollector bundle = Base::deserialize(session, source, stored);
  pgraph::check_decoded_links(session, since, nullptr);
  return bundle;
}

}  // namespace vorn::graph_serde
