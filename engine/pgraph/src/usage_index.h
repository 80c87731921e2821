// `UsageIndex`: the reverse of a baseline's recorded dependencies. The stored graph says what
// each code unit and span used; the walks need who used a given unit, symbol, span or
// module. Built once per evaluated baseline, after the baseline diff has relocated its units.
#pragma once

#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pgraph/code_unit.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/coverage_span.h"
#include "pgraph/deps_collector.h"
#include "pgraph/module.h"
#include "pgraph/scope.h"

namespace vorn::pgraph {

// Object (by address) -> the objects that relate to it, in insertion order, repeats kept.
template <class K, class V>
using UsageMap = std::unordered_map<const K*, std::vector<V*>, AddrFoldHash>;

class UsageIndex {
 public:
  // Flattens `baseline` (writing every module's, unit's and symbol's `flat_index`) and
  // inverts its relations. Never fails; the endpoint heuristic logs at debug level.
  static UsageIndex create(CorePGraph& baseline);

  UsageIndex(UsageIndex&&) noexcept = default;
  UsageIndex& operator=(UsageIndex&&) noexcept = default;

  std::vector<SourceModuleCore*> modules;  // the baseline's source modules, flattened
  std::vector<CodeUnit*> units;            // all their units; unit i has flat_index i
  std::vector<SymbolCore*> symbols;        // symbols of the module scopes; numbered from 1

  UsageMap<CodeUnit, CodeUnit> unit_users;             // callee -> units whose code used it
  UsageMap<CodeUnit, CoverageSpan> unit_spans;         // unit -> spans that ran it
  UsageMap<CodeUnit, CoverageSpan> unit_remote_spans;  // the "remote" spans of unit_spans, direct units only
  UsageMap<SymbolCore, CodeUnit> symbol_readers;
  // symbol -> functions reading it only where a probe records the read (`CodeUnit::line_reads`)
  UsageMap<SymbolCore, CodeUnit> symbol_line_readers;
  UsageMap<SymbolCore, CoverageSpan> symbol_span_readers;
  UsageMap<CoverageSpan, CoverageSpan> span_callers;
  UsageMap<SymbolCore, CodeUnit> symbol_writers;
  UsageMap<SymbolCore, SymbolCore> symbol_aliases;  // target -> import bindings that stand for it
  UsageMap<ModuleCore, SourceModuleCore> importers;
  UsageMap<ModuleCore, ModuleCore> bin_importers;
  // Units that run when their module loads: every non-function, and every unit some unit's
  // collector ran. Randomly keyed on purpose: nothing may depend on its order.
  std::unordered_set<const CodeUnit*, RandomAddrHash> load_time_units;
  UsageMap<CodeUnit, CoverageSpan> unit_endpoint_spans;  // the endpoint heuristic
  UsageMap<SymbolCore, CodeUnit> uncalled_ref_users;  // a definition -> units handing it on uncalled
  // A test's or fixture's span -> the functions it ran that write state (assign a symbol
  // flagged kSymbolState): what their calls read then, later tests read through that state.
  UsageMap<CoverageSpan, CodeUnit> span_state_writers;
  // attr_name_key -> units naming that attribute (kAnyAttrKey: units that may read any).
  std::unordered_map<uint64_t, std::vector<CodeUnit*>> attr_readers;

  // The entry of `key` in `map`; empty when it has none.
  template <class K, class V>
  static std::span<V* const> get(const UsageMap<K, V>& map, const K* key) {
    auto it = map.find(key);
    if (it == map.end()) return {};
    return it->second;
  }
  // The units that may read attribute `name` of an object: those naming it, and those that
  // may read any attribute.
  std::vector<CodeUnit*> attr_name_readers(std::string_view name) const;
  // A function assigning a symbol flagged kSymbolState.
  static bool writes_state(const CodeUnit& unit);

 private:
  UsageIndex() = default;
  friend class UsageIndexBuilder;
};

}  // namespace vorn::pgraph
