// Merging graphs of other processes (and stored baselines) into the live graph.
//
// A `PGraphMap` maps the objects of one source (one connected process, or one baseline
// being compared) onto the live `PGraph`: environments, source and binary modules, code
// units, symbols and spans. It reuses what the live graph has, asks the loader for what it
// lacks, and merges coverage, imports, load times, probe offsets and probe hits into the
// live objects. A mapping, once made, is never revised; whatever cannot be mapped is
// recorded, reported once as a log event, and left out. Nothing here fails as a whole, and
// nothing the source contains can stop the process: the source is data from another
// process or from storage.
//
// The map holds plain pointers into the source; the source objects live in that
// connection's deserialize session (or the decoded baseline) for as long as the map. A
// connection's session is made with `DeserializeSession::Unowned::kDestroy`: the deltas and
// bundles it decodes own nothing, and the session destroys what they decoded when it goes.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph_serde/core/session.h"
#include "pgraph/fat_deps_collector.h"
#include "pgraph/pgraph.h"

namespace vorn::pgraph {

inline constexpr uint32_t kDeletedOrdinal = 0xFFFFFFFF;

// One source module mapped onto a live module.
struct ModuleMapper {
  // Empty: source unit n is live unit n. Otherwise indexed by source ordinal: the live
  // ordinal, or kDeletedOrdinal for a unit that no longer exists (filled by the diff).
  std::vector<uint32_t> ordinals;
  SourceModuleCore* target = nullptr;
  // Set when the source's units cannot be lined up with the target's (their counts differ,
  // or an ordinal lies outside `ordinals`): its units then map to nothing. Reported once.
  bool units_unmappable = false;
  bool unit_mismatch_reported = false;
  // Probe numbers of a changed module are not the live module's: a probe hit is carried
  // over only through a unit that is unchanged, as the same probe of that unit. Filled by
  // the diff from the source's own text; absent for a module whose text is the live one.
  struct ProbeSlot {
    uint32_t unit;  // source ordinal of the unit whose range holds the probe
    uint32_t rank;  // its position among that unit's probes, by offset
  };
  bool translate_probes = false;
  std::vector<ProbeSlot> probe_slots;            // by source probe number
  std::vector<uint32_t> source_probes_per_unit;  // by source ordinal
  // The live module's probes by live ordinal, ranked the same way; rebuilt when its probe
  // list has grown since.
  std::vector<std::vector<uint32_t>> live_probes_by_unit;
  size_t live_probes_seen = 0;
  bool dropped_reported = false;
  uint64_t dropped_hits = 0;  // hits that could not be carried over
};

// Each probe's unit (the last of `unit_starts`, ascending, that starts at or before it) and
// its rank among that unit's probes by offset, ties in probe-number order; `per_unit` gets
// each unit's probe count. Without units every probe gets kDeletedOrdinal.
std::vector<ModuleMapper::ProbeSlot> rank_probes_by_unit(const std::vector<SourceOffset>& unit_starts,
                                                         const std::vector<SourceOffset>& probes,
                                                         std::vector<uint32_t>& per_unit);

template <class K, class V>
using AddrMap = std::unordered_map<K*, V, AddrFoldHash>;

class PGraphMap {
 public:
  // The master's per-process merger passes check_content = true.
  PGraphMap(PGraph& pgraph, PGraphLoader& loader, bool check_content);
  PGraphMap(const PGraphMap&) = delete;
  PGraphMap& operator=(const PGraphMap&) = delete;

  // Reads through to `parent`'s mappings (same live graph), which must outlive this map: for
  // a source that goes on from the parent's (a process forked from the parent's), whose
  // objects this map then refers to. Nothing is copied: each forked worker's map would
  // otherwise hold a copy of the whole collection's. What this map adds stays its own; a
  // parent's module mapper it uses is updated in place (the same source module).
  void inherit(PGraphMap& parent);

  // ---- entry points ----
  // A process's first whole graph. Its global hits are taken out of it.
  void sync_pgraph(CorePGraph& graph);
  // A later delta of the same process.
  void sync_delta(PGraphDelta&& delta);
  // An application's bundle, with the deserialize session it was decoded in: its modules,
  // then every span the session has decoded so far (earlier bundles' spans too: their
  // collectors were emptied by the first merge, so merging them again changes nothing).
  void add_fat_collector(FatDepsCollector&& bundle, graph_serde::DeserializeSession& session);

  // ---- lookups ----
  // The live module when `source` is newly mapped; null when it was mapped before or cannot
  // be mapped.
  SourceModuleCore* map_new_file_mod(SourceModuleCore& source);
  // By logical path, through the live graph's registered modules; null when not registered.
  ModuleCore* map_binary_module(ModuleCore& core);
  // Through the existing mappings only; reports and records an unmapped core.
  ModuleCore* map_dep(ModuleCore& core, std::string_view context);
  // The live counterpart of a source unit, or null.
  CodeUnit* map_unit(const CodeUnit& unit, bool quiet);
  // The live span for a source span; always one (created when needed).
  CoverageSpan* map_span(CoverageSpan& span);
  // `hits`, probe numbers of `source`, as probe numbers of its live module: unchanged for a
  // module whose probes are numbered alike; for a changed one, only the hits of unchanged
  // units whose probes line up one for one, renumbered (the rest are dropped).
  // Returns `hits` itself or `scratch`, filled.
  const std::vector<uint32_t>& map_probe_hits(const SourceModuleCore& source, const std::vector<uint32_t>& hits,
                                              std::vector<uint32_t>& scratch);
  // True when the probes of `source` are numbered unlike its live module's (its text differs).
  bool renumbers_probes(const SourceModuleCore& source) const {
    const ModuleMapper* m = find_in(&PGraphMap::mappers, source.inner);
    return m != nullptr && m->translate_probes;
  }
  // How many probe hits of `source` `map_probe_hits` could not carry over so far.
  uint64_t dropped_probe_hits(const SourceModuleCore& source) const {
    const ModuleMapper* m = find_in(&PGraphMap::mappers, source.inner);
    return m == nullptr ? 0 : m->dropped_hits;
  }
  SymbolCore* map_symbol(const SymbolCore* symbol) const {
    SymbolCore* const* live = find_in(&PGraphMap::sym_map, symbol);
    return live == nullptr ? nullptr : *live;
  }
  // The live target of a mapped source module, or null.
  SourceModuleCore* mapped_module(const SourceModuleCore& source) const {
    const ModuleMapper* m = find_in(&PGraphMap::mappers, source.inner);
    return m == nullptr ? nullptr : m->target;
  }
  // Records `symbol` as one that maps to nothing; false when it was recorded before.
  bool note_deleted_symbol(SymbolCore* symbol) { return add_to_set(&PGraphMap::deleted_syms, symbol); }

  // ---- steps of the entry points ----
  ModuleEnv* map_module_env(ModuleEnv& env);
  void sync_sym_map(const ScopeCore& source, const ScopeCore& live, std::string_view scope_name);
  void sync_module_contents(SourceModuleCore& source, SourceModuleCore& live);
  void sync_span(CoverageSpan& span);
  void add_broken_mod(ModuleCore& core, std::string_view context);
  void add_broken_module(SourceModuleCore& module, std::string_view context);
  void add_deleted_syms(const ScopeCore& scope);

  PGraph& pgraph;
  PGraphLoader& loader;
  AddrMap<ModuleCore, ModuleMapper> mappers;  // keyed by the source module's core
  AddrMap<ModuleEnv, ModuleEnv*> env_map;
  AddrMap<SymbolCore, SymbolCore*> sym_map;
  AddrSet<SourceModuleCore> broken_src_mods;
  AddrMap<ModuleCore, ModuleCore*> bin_map;
  AddrSet<ModuleCore> broken_mods;
  AddrSet<ModuleEnv> failed_envs;
  AddrSet<SymbolCore> deleted_syms;
  bool check_content;

 private:
  // Loading a binary module of the source (`context`: "baseline bin module" or "delta bin
  // module").
  void load_bin_module(ModuleCore& core, std::string_view context);
  // The imports a mapped binary module recorded (a module outside the project importing
  // project modules in its body), onto its live counterpart.
  void sync_bin_imports(ModuleCore& core);
  // Steps 2 to 4 of sync_pgraph over `modules`.
  void sync_modules(const std::vector<SourceModuleCore*>& modules);
  ModuleInit module_init(const ModuleCore& core, ModuleEnv* live_env);
  // Reports, once per module, that its units cannot be lined up with the live module's.
  void report_unit_mismatch(ModuleMapper& mapper, const SourceModuleCore& source, std::string_view why);
  // Computes and caches `deps_digest` of an anonymous span and of every anonymous span it
  // reaches, with an explicit stack; a span reached again while its own digest is being
  // computed is taken by type and name.
  u128 ensure_digest(CoverageSpan& span);
  // The live span of a span whose digest is known (or that is mapped by name).
  CoverageSpan* map_span_resolved(CoverageSpan& span);

  // A mapping of `key` in this map or, failing that, in its parents'.
  template <class K, class V>
  V* find_in(AddrMap<K, V> PGraphMap::*field, const K* key) const {
    for (const PGraphMap* m = this; m != nullptr; m = m->parent_) {
      auto& map = const_cast<AddrMap<K, V>&>(m->*field);
      if (auto it = map.find(const_cast<K*>(key)); it != map.end()) return &it->second;
    }
    return nullptr;
  }
  template <class K>
  bool in_set(AddrSet<K> PGraphMap::*field, const K* key) const {
    for (const PGraphMap* m = this; m != nullptr; m = m->parent_)
      if ((m->*field).contains(const_cast<K*>(key))) return true;
    return false;
  }
  // Adds `key` to this map's set unless some layer holds it; true when added.
  template <class K>
  bool add_to_set(AddrSet<K> PGraphMap::*field, K* key) {
    if (parent_ != nullptr && parent_->in_set(field, key)) return false;
    return (this->*field).insert(key).second;
  }

  PGraphMap* parent_ = nullptr;
  std::unordered_set<const CoverageSpan*, AddrFoldHash> digesting_;
};

}  // namespace vorn::pgraph
