/*
 * Defines how graphs, deltas and bundles are stored, and verifies what a read produced. The three
 * readers follow one path: mark the session, decode the record, then pass the mark to
 * check_decoded_links, which goes over the source modules and units decoded since. The module
 * check and the unit check look at the same link from its two ends, so a misplaced list element
 * and a unit absent from its module's list are both refused. Only a whole graph is also held to
 * listing its modules.
 */
#include "pgraph/graph_check.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "graph_serde/core/errors.h"
#include "graph_serde/core/record_out_of_line.h"
#include "graph_serde/core/serde.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/fat_deps_collector.h"
#include "pgraph/pgraph.h"

namespace vorn::pgraph {

namespace {

// A list of references written with each element once (a module may be appended twice).
template <class T>
struct UniqueRefsSerde {
  using Vec = std::vector<T*>;
  static const graph_serde::LogicalType* build_type(graph_serde::Schema& schema) {
    return graph_serde::GraphSerde<Vec>::build_type(schema);
  }
  static void serialize(const Vec& v, graph_serde::SerializeSession& session, graph_serde::serialize::Sink& sink) {
    // Identity is the address, so two equal modules at different addresses both stay. The first
    // occurrence keeps its place: a, b, a is written as a, b.
    std::unordered_set<const T*, AddrFoldHash> seen;
    Vec once;
    once.reserve(v.size());
    for (T* p : v)
      if (seen.insert(p).second) once.push_back(p);
    graph_serde::GraphSerde<Vec>::serialize(once, session, sink);
  }
  static Vec deserialize(graph_serde::DeserializeSession& session, graph_serde::Source& source,
                         const graph_serde::LogicalType& stored) {
    // Reading does not filter again: the list comes back as it was stored.
    return graph_serde::GraphSerde<Vec>::deserialize(session, source, stored);
  }
  static std::optional<Vec> try_default() { return Vec(); }
};

}  // namespace

// What a graph stores: the first five fields and the job are required; `not_loaded` and
// `global_hits` default to empty.
constexpr auto graph_serde_describe(std::type_identity<CorePGraph>) {
  using namespace graph_serde;
  return record("CorePGraph", field<&CorePGraph::module_envs>("module_envs"),
                field<&CorePGraph::modules>("modules"), field<&CorePGraph::spans>("spans"),
                field<&CorePGraph::bin_modules>("bin_modules"), field<&CorePGraph::not_loaded>("not_loaded"),
                field<&CorePGraph::global_hits>("global_hits"),
                field<&CorePGraph::job, SharedBoxSerde<JobRef>>("job"))
      .with_make([](StableVec<StableBox<ModuleEnv>> envs, StableVec<StableBox<SourceModuleCore>> mods,
                    SpanMap spans, StableVec<StableBox<ModuleCore>> bins, std::vector<NotLoadedFile> not_loaded,
                    GlobalHits hits, StableBox<JobRef> job) {
        // The arguments arrive in the order of the fields above, so a new field needs a parameter
        // at the same position.
        return CorePGraph(std::move(envs), std::move(mods), std::move(spans), std::move(bins),
                          std::move(not_loaded), std::move(hits), std::move(job));
      });
}

// What a bundle stores: every list defaults to empty.
constexpr auto graph_serde_describe(std::type_identity<FatDepsCollector>) {
  using namespace graph_serde;
  return record("FatDepsCollector", field<&FatDepsCollector::module_envs>("module_envs"),
                field<&FatDepsCollector::modules>("modules"), field<&FatDepsCollector::spans>("spans"));
}

// What a delta stores; every field defaults to empty (found through argument lookup).
constexpr auto graph_serde_describe(std::type_identity<PGraphDelta>) {
  using namespace graph_serde;
  return record("PGraphDelta", field<&PGraphDelta::module_envs>("module_envs"),
                field<&PGraphDelta::modules, UniqueRefsSerde<SourceModuleCore>>("modules"),
                field<&PGraphDelta::bin_modules>("bin_modules"), field<&PGraphDelta::spans>("spans"),
                field<&PGraphDelta::own_spans>("own_spans"), field<&PGraphDelta::global_hits>("global_hits"),
                field<&PGraphDelta::module_deps>("module_deps"))
      .with_default();
}

namespace {

using graph_serde::fail;

// Walks the units once, comparing each with its position and with the one before. Equal starts are
// accepted: starts 0, 10, 10 pass, while 0, 12, 10 fail at the third unit. Unit ends are not
// looked at, and a module without units passes whatever its size.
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
  // The starts are known to be in order by now, so comparing the size with the last one covers
  // them all. A size equal to that start still passes.
  if (prev != nullptr && m.size < prev->start)
    fail("source module {}: size {} is below the start {} of its last unit", m.display(), m.size.value,
         prev->start.value);
}

// Starts from the unit instead of the list. This catches a decoded unit whose module has a
// different unit at that ordinal, or too few units; check_module would not see it, as it visits
// listed units only.
void check_unit(const CodeUnit& u) {
  const StableBox<CodeUnit>* at = u.module->units.get(u.ordinal);
  if (at == nullptr || at->get() != &u) fail("code unit {} is not listed at its ordinal in its module", u.display());
}

}  // namespace

void check_decoded_links(const graph_serde::DeserializeSession& session,
                         const graph_serde::DeserializeSession::Mark& since, const CorePGraph* graph) {
  using graph_serde::type_key;
  // Filled only for a whole graph. It holds addresses, so a second copy of a listed module does
  // not count as listed.
  std::unordered_set<const SourceModuleCore*, AddrFoldHash> listed;
  if (graph != nullptr) {
    for (auto it = graph->modules.iter(); const StableBox<SourceModuleCore>* m = it.next();) listed.insert(m->get());
  }
  auto in_graph = [&](const SourceModuleCore& m) {
    if (graph != nullptr && !listed.contains(&m)) fail("source module {} is not one of the graph's modules", m.display());
  };
  // The session hands out untyped pointers; the type key and the cast in the callback must name
  // the same type.
  session.for_each_decoded_since(since, type_key<SourceModuleCore>(), [&](void* p) {
    const auto& m = *static_cast<const SourceModuleCore*>(p);
    check_module(m);
    in_graph(m);
  });
  session.for_each_decoded_since(since, type_key<CodeUnit>(), [&](void* p) {
    const auto& u = *static_cast<const CodeUnit*>(p);
    check_unit(u);
    // The unit's module is tested here too, which covers a module that was not itself among those
    // decoded since the mark.
    in_graph(*u.module);
  });
}

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// Each reads the record as declared, then checks what the read decoded.

namespace {
using GraphRecord =
    RecordSerde<pgraph::CorePGraph, decltype(graph_serde_describe(std::type_identity<pgraph::CorePGraph>{}))>;
// The name is spelled both in the description and in the GraphSerde specialization; a mismatch
// stops the build.
static_assert(GraphRecord::type_name == GraphSerde<pgraph::CorePGraph>::type_name);
}  // namespace

const LogicalType* GraphSerde<pgraph::CorePGraph>::build_type(Schema& schema) {
  return GraphRecord::build_type(schema);
}

void GraphSerde<pgraph::CorePGraph>::serialize(const pgraph::CorePGraph& v, SerializeSession& session,
                                               serialize::Sink& sink) {
  GraphRecord::serialize(v, session, sink);
}

std::optional<pgraph::CorePGraph> GraphSerde<pgraph::CorePGraph>::try_default() {
  return GraphRecord::try_default();
}

pgraph::CorePGraph GraphSerde<pgraph::CorePGraph>::deserialize(DeserializeSession& session, Source& source,
                                                              const LogicalType& stored) {
  // Taken before the read, as only objects decoded after the mark are checked; a later mark would
  // skip what this record brought in.
  const DeserializeSession::Mark since = session.mark();
  pgraph::CorePGraph graph = GraphRecord::deserialize(session, source, stored);
  // A broken link throws here, so the caller does not receive the graph.
  pgraph::check_decoded_links(session, since, &graph);
  return graph;
}

namespace {
using DeltaRecord =
    RecordSerde<pgraph::PGraphDelta, decltype(graph_serde_describe(std::type_identity<pgraph::PGraphDelta>{}))>;
static_assert(DeltaRecord::type_name == GraphSerde<pgraph::PGraphDelta>::type_name);
}  // namespace

const LogicalType* GraphSerde<pgraph::PGraphDelta>::build_type(Schema& schema) {
  return DeltaRecord::build_type(schema);
}

void GraphSerde<pgraph::PGraphDelta>::serialize(const pgraph::PGraphDelta& v, SerializeSession& session,
                                                serialize::Sink& sink) {
  DeltaRecord::serialize(v, session, sink);
}

std::optional<pgraph::PGraphDelta> GraphSerde<pgraph::PGraphDelta>::try_default() {
  return DeltaRecord::try_default();
}

pgraph::PGraphDelta GraphSerde<pgraph::PGraphDelta>::deserialize(DeserializeSession& session, Source& source,
                                                                const LogicalType& stored) {
  const DeserializeSession::Mark since = session.mark();
  pgraph::PGraphDelta delta = DeltaRecord::deserialize(session, source, stored);
  // No graph is passed: a delta is not a whole graph, so its modules are not held to a full list.
  // The module and unit checks still run.
  pgraph::check_decoded_links(session, since, nullptr);
  return delta;
}

pgraph::FatDepsCollector GraphSerde<pgraph::FatDepsCollector>::deserialize(DeserializeSession& session,
                                                                          Source& source, const LogicalType& stored) {
  const DeserializeSession::Mark since = session.mark();
  // Goes to the record reader directly; GraphSerde<FatDepsCollector>::deserialize would be this
  // same function calling itself.
  pgraph::FatDepsCollector bundle = RecordOf<pgraph::FatDepsCollector>::deserialize(session, source, stored);
  pgraph::check_decoded_links(session, since, nullptr);
  return bundle;
}

// Reading a bundle is its own (above).
template const LogicalType* RecordOutOfLine<pgraph::FatDepsCollector>::build_type(Schema&);
template void RecordOutOfLine<pgraph::FatDepsCollector>::serialize(const pgraph::FatDepsCollector&, SerializeSession&,
                                                                   serialize::Sink&);
template std::optional<pgraph::FatDepsCollector> RecordOutOfLine<pgraph::FatDepsCollector>::try_default();

}  // namespace vorn::graph_serde
