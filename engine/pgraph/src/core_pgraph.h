// `CorePGraph`: the whole program graph of one process in the form that is stored (a
// baseline) and sent (a process's first graph message), with the few whole-graph operations
// that reports, saving and the usage index need. `NotLoadedFile` names a project file that
// no process imported.
//
// Every record lives in one arena and refers to others by plain pointer; the graph holds
// the arena only through its containers (the live graph or the decoder keeps the handle).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph_serde/core/serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_map.h"
#include "graph_serde/mem/stable_vec.h"
#include "lpath/logical_root.h"
#include "lpath/logical_root_serde.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/deps_collector.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"
#include "pgraph/module_env.h"

namespace vorn::pgraph {

using graph_serde::StableMap;

// Per source module, probe numbers (positions in its probe offsets). Randomly keyed: the
// iteration order carries no meaning.
using GlobalHits = std::unordered_map<SourceModuleCore*, std::vector<uint32_t>, RandomAddrHash>;

// Spans of a graph under their key "<typ>:<name>", in insertion order.
using SpanMap = StableMap<std::string_view, StableBox<CoverageSpan>>;

// A field held in an arena box but stored as a shared reference. The box takes the decoded
// object over; an object that something else already owns (only in corrupt data) fails the
// decode, so that nothing is destroyed twice.
template <class T>
struct SharedBoxSerde {
  static const graph_serde::LogicalType* build_type(graph_serde::Schema& schema) {
    return graph_serde::GraphSerde<T*>::build_type(schema);
  }
  static void serialize(const StableBox<T>& v, graph_serde::SerializeSession& session,
                        graph_serde::serialize::Sink& sink) {
    graph_serde::write_shared(v.get(), session, sink);
  }
  static StableBox<T> deserialize(graph_serde::DeserializeSession& session, graph_serde::Source& source,
                                  const graph_serde::LogicalType& stored) {
    return graph_serde::detail::read_adopted<T>(session, source, stored);
  }
  static std::optional<StableBox<T>> try_default() { return std::nullopt; }
};

struct NotLoadedFile {
  lpath::LogicalRootRef source_root;
  std::filesystem::path rel_path;
  uint32_t lines = 0;

  // `source_root` is required; the path defaults to empty and the line count to 0.
  friend constexpr auto graph_serde_describe(std::type_identity<NotLoadedFile>) {
    using namespace graph_serde;
    return record("NotLoadedFile", field<&NotLoadedFile::source_root>("source_root"),
                  field<&NotLoadedFile::rel_path>("rel_path"), field<&NotLoadedFile::lines>("lines"));
  }
};

// Child unit -> parent unit, for every unit that is a child of another.
using UnitParentMap = std::unordered_map<const CodeUnit*, CodeUnit*, AddrFoldHash>;

// The flat numbering of a graph (see `CorePGraph::flatten`).
struct FlatGraph {
  std::vector<SourceModuleCore*> modules;  // module i has flat_index i
  std::vector<CodeUnit*> units;            // unit i has flat_index i
  std::vector<SymbolCore*> symbols;        // symbol i has flat_index i + 1
};

class CorePGraph {
 public:
  // An empty graph over `arena`; the job is moved into it.
  static CorePGraph create(StableAlloc& arena, JobRef job);

  CorePGraph(CorePGraph&&) noexcept = default;
  CorePGraph& operator=(CorePGraph&&) = delete;

  StableVec<StableBox<ModuleEnv>> module_envs;    // in order of addition
  StableVec<StableBox<SourceModuleCore>> modules;  // analysed source modules, in order of addition
  SpanMap spans;                                  // named spans and finished provisional spans
  StableVec<StableBox<ModuleCore>> bin_modules;    // modules without analysable source
  // Appended through a shared reference to the graph; nobody reads it while appending.
  mutable std::vector<NotLoadedFile> not_loaded;
  // Probe numbers hit anywhere in the run; each once when built by the live graph.
  GlobalHits global_hits;
  StableBox<JobRef> job;

  uint64_t n_not_loaded() const { return not_loaded.size(); }
  // The caller decides what is listed; repeats are neither checked nor removed.
  void add_not_loaded(NotLoadedFile file) const { not_loaded.push_back(std::move(file)); }
  // Sum of the line counts, in 64 bits.
  uint64_t n_not_loaded_lines() const;
  const GlobalHits& iter_global_hits() const { return global_hits; }

  // Where a hit list of `for_each_hit_list` comes from.
  enum class HitSource : uint8_t { Global, Unit, Span };
  // Every (module, probe numbers) list of the run's three hit sources, in the order the
  // coverage figures are built: the global hits, then each code unit's collector (modules in
  // graph order, units in unit order), then each span's collector (graph order). The order
  // of the lists within one source follows its map. Empty lists are passed on as well: a
  // module met with any list counts as met.
  template <class F>
  void for_each_hit_list(F&& f) const {
    for (const auto& [module, probes] : global_hits) f(HitSource::Global, module, probes);
    for (auto mods = modules.iter(); const StableBox<SourceModuleCore>* m = mods.next();) {
      for (auto it = (*m)->units.iter(); const StableBox<CodeUnit>* u = it.next();) {
        if (!(*u)->collector) continue;
        for (const auto& [module, probes] : (**(*u)->collector).probe_hits_by_mod) f(HitSource::Unit, module, probes);
      }
    }
    for (auto it = spans.iter().iter(); auto* entry = it.next();) {
      for (const auto& [module, probes] : entry->value->collector.probe_hits_by_mod)
        f(HitSource::Span, module, probes);
    }
  }

  // Drops repeated probe numbers from every unit's and every span's collector, keeping
  // first occurrences in order. Run just before saving.
  void normalize_coverage();

  // Child -> parent for every unit reachable through the modules' unit lists.
  UnitParentMap build_unit_parent_map() const;
  // Enters child -> parent for `unit`'s children and everything below them. Each unit is
  // expanded once (`visited` spans one whole build), so cyclic child lists from corrupt data
  // terminate; the walk keeps its own stack, so deep nesting cannot exhaust the call stack.
  static void add_unit_parents(UnitParentMap& map, CodeUnit* unit);
  static void add_unit_parents(UnitParentMap& map, CodeUnit* unit, std::unordered_set<const CodeUnit*>& visited);

  // Numbers modules and units from 0 and symbols from 1, in module order, writing each
  // object's `flat_index`.
  FlatGraph flatten();
  // Appends the symbols of `scope` and of its child scopes (depth first, insertion order),
  // numbering them from `*counter`.
  static void flatten_scope_symbols(const ScopeCore& scope, uint32_t& counter, std::vector<SymbolCore*>& out);

  // The stored record (graph_check.cpp): the first five fields and the job are required;
  // `not_loaded` and `global_hits` default to empty. Defined there so that the field list
  // and the codecs it instantiates stay out of this widely included header.
  friend constexpr auto graph_serde_describe(std::type_identity<CorePGraph>);

 private:
  CorePGraph(StableVec<StableBox<ModuleEnv>> envs, StableVec<StableBox<SourceModuleCore>> mods, SpanMap spans,
             StableVec<StableBox<ModuleCore>> bins, std::vector<NotLoadedFile> not_loaded, GlobalHits hits,
             StableBox<JobRef> job)
      : module_envs(std::move(envs)),
        modules(std::move(mods)),
        spans(std::move(spans)),
        bin_modules(std::move(bins)),
        not_loaded(std::move(not_loaded)),
        global_hits(std::move(hits)),
        job(std::move(job)) {}
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record's own form (graph_check.cpp); reading then checks the links of what it decoded
// (graph_check.h).
template <>
struct GraphSerde<pgraph::CorePGraph> {
  static constexpr std::string_view type_name = "CorePGraph";
  static const LogicalType* build_type(Schema& schema);
  static void serialize(const pgraph::CorePGraph& v, SerializeSession& session, serialize::Sink& sink);
  static pgraph::CorePGraph deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<pgraph::CorePGraph> try_default();
};

}  // namespace vorn::graph_serde
