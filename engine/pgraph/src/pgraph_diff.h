// `PGraphDiff`: compares a stored baseline with the program as it is now. It pairs every
// baseline source module with the current module at the same logical path, diffs their
// code units by content hash (Myers), moves the baseline's units onto the current source
// positions, matches symbols by name both ways, and collects what can affect tests: units
// added, removed or modified per module, import bindings added, changed or removed, and
// binary modules changed or deleted.
//
// All references point into the baseline's arena or the live graph's. The diff keeps the
// baseline alive and must not outlive the live graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/myers_diff.h"
#include "pgraph/pgraph.h"
#include "pgraph/pgraph_map.h"

namespace vorn::pgraph {

struct RelPathHash {
  size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};
using RelPathSet = std::unordered_set<std::filesystem::path, RelPathHash>;

// A current import binding with no baseline counterpart.
struct AddedAlias {
  SourceModuleCore* baseline_module;
  SourceModuleCore* current_module;
  SymbolCore* symbol;  // current
};

// A paired module's unit diff: hunks over baseline ordinals (`before`) and current ordinals
// (`after`), with the counts of removed and added units.
struct ModuleDiff {
  SourceModuleCore* baseline;
  TokenDiff units;
};

// For each current unit of a paired module, in order, the ordinal of the unchanged baseline
// unit it corresponds to, or kDeletedOrdinal.
struct UnitMap {
  SourceModuleCore* current;
  std::vector<uint32_t> baseline_ordinals;
};

// The source range covered by units [start, end) of `units`: from the start of unit
// `start` to the end of unit end - 1 (empty at that start when end is 0); both the module's
// size when start equals the count. A start beyond the count, or an empty list, is fatal
// ("index out of bounds").
SourceRange unit_range_to_source_range(uint32_t start, uint32_t end,
                                       const graph_serde::StableVec<StableBox<CodeUnit>>& units);

class PGraphDiff {
 public:
  // Asks the loader to make every baseline environment known (results ignored), then holds
  // the baseline (and its arena) with a fresh mapping onto `live` that does not compare
  // module content: a changed module must still be paired, or its changes go unseen.
  PGraphDiff(PGraph& live, PGraphLoader& loader, graph_serde::StableAllocRef baseline_arena, CorePGraph baseline);
  PGraphDiff(const PGraphDiff&) = delete;
  PGraphDiff& operator=(const PGraphDiff&) = delete;

  // Compares every module, once. Relocates the baseline's units, sizes and line counts in
  // place and copies load times into the live modules; adds the relative path of each
  // paired module without unit changes to `unchanged_paths` and counts into `report`.
  void build(RelPathSet& unchanged_paths, BaselineReport& report);

  std::vector<SymbolCore*> modified_aliases;  // baseline symbols whose binding changed or went
  std::vector<AddedAlias> added_aliases;
  std::vector<ModuleDiff> module_diffs;  // per paired module, in baseline order
  std::vector<UnitMap> unit_maps;        // per paired module, in baseline order
  std::vector<ModuleCore*> changed_bin_modules;
  PGraphMap map;  // baseline -> live; this diff fills `sym_map` and the mappers' ordinals
  // Declared before the baseline so that it is released after the baseline's containers.
  graph_serde::StableAllocRef baseline_arena;
  CorePGraph baseline;
  PGraphLoader& loader;
  AddrMap<SymbolCore, SymbolCore*> back_symbols;  // current -> baseline, the inverse of map.sym_map

 private:
  void diff_module(SourceModuleCore& b, SourceModuleCore& c, RelPathSet& unchanged_paths, BaselineReport& report);
  void map_symbols_bidi(const ScopeCore& baseline_scope, const ScopeCore& current_scope);
  void collect_added_aliases(SourceModuleCore& b, SourceModuleCore& c, const ScopeCore& current_scope);
  void collect_modified_aliases(const ScopeCore& baseline_scope);
  void diff_bin_modules(BaselineReport& report);
};

}  // namespace vorn::pgraph
