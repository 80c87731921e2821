// `DepsCollector`: what a piece of running code depended on (code units, probe hits per
// module, symbols read and assigned, coverage spans called). Held inline by every coverage
// span and boxed in the arena for a code unit. Every element refers to an object of the same
// graph and is compared and hashed by address.
//
// Threads: the sets are changed only under the process-wide coverage lock that the
// instrumentation holds around each recording (see coverage_hooks.h); only the writer count
// is shared without it, and it is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/u128.h"
#include "graph_serde/core/serde.h"

namespace vorn::graph_serde {
class StableAlloc;
}

namespace vorn::pgraph {

class CodeUnit;
class CoverageSpan;
class PGraphMap;
class SymbolCore;
struct SourceModuleCore;

// The fixed-seed address hash of the collector's sets: the low half of the digest's mix,
// fold(x ^ 0x082EFA98EC4E6C89, 0x452821E638D01377), where fold(a, b) is the high 64 bits of
// the 128-bit product a·b xor its low 64 bits.
struct AddrFoldHash {
  static constexpr uint64_t fold(uint64_t a, uint64_t b) {
    const u128 p = static_cast<u128>(a) * b;
    return u128_hi(p) ^ u128_lo(p);
  }
  size_t operator()(const void* p) const noexcept {
    const auto x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return static_cast<size_t>(fold(x ^ 0x082EFA98EC4E6C89ULL, 0x452821E638D01377ULL));
  }
};

template <class T>
using AddrSet = std::unordered_set<T*, AddrFoldHash>;

class DepsCollector {
 public:
  DepsCollector() = default;
  // An empty collector named `label` (interned by the caller).
  explicit DepsCollector(std::string_view label) : label(label) {}
  DepsCollector(DepsCollector&& o) noexcept;
  DepsCollector& operator=(DepsCollector&& o) noexcept;
  DepsCollector(const DepsCollector&) = delete;
  DepsCollector& operator=(const DepsCollector&) = delete;

  std::string_view label;  // names the collector in log messages; not stored
  AddrSet<CodeUnit> units;
  AddrSet<CodeUnit> units_recursive;  // units whose whole call tree counts as executed
  std::unordered_map<SourceModuleCore*, std::vector<uint32_t>, AddrFoldHash> probe_hits_by_mod;
  AddrSet<SymbolCore> symbols;  // read
  AddrSet<SymbolCore> assigns;
  AddrSet<CoverageSpan> called_spans;
  std::atomic<uint32_t> writer_refs{0};  // writers recording into it; not stored
  uint8_t has_deps = 0;                   // 0 or 1; not stored

  // Every stored field is optional: an absent set or map reads as empty. The label, writer
  // count and mark are not stored (a decoded collector has an empty label).
  friend constexpr auto graph_serde_describe(std::type_identity<DepsCollector>);  // in the .cpp

  bool empty() const {
    return units.empty() && units_recursive.empty() && probe_hits_by_mod.empty() && symbols.empty() &&
           assigns.empty() && called_spans.empty();
  }

  // ---- recording (under the coverage lock) ----
  // Each returns true when the element was already present.
  bool add_callee(CodeUnit* unit) { return !units.insert(unit).second; }
  bool add_recursive_callee(CodeUnit* unit) { return !units_recursive.insert(unit).second; }
  bool add_symbol_read(SymbolCore* symbol) { return !symbols.insert(symbol).second; }
  bool add_symbol_write(SymbolCore* symbol) { return !assigns.insert(symbol).second; }
  // Only spans whose collector has `has_deps` are recorded; others are ignored.
  void add_called_span(CoverageSpan* span);
  // Appended without a membership test: repeats go later, in `dedup` or a merge.
  void add_probe_hit(SourceModuleCore* module, uint32_t probe) { probe_hits_by_mod[module].push_back(probe); }

  // ---- writer references ----
  // One more writer; true when this was the first (the switchboard then activates it).
  bool add_writer_ref() { return writer_refs.fetch_add(1, std::memory_order_seq_cst) == 0; }
  bool has_writer_refs() const { return writer_refs.load(std::memory_order_seq_cst) != 0; }
  // One writer less; true when it was the last. Below zero is fatal
  // ("writer refs of <label> must not go below zero").
  bool remove_writer_ref();

  // ---- maintenance ----
  // Empties everything but `assigns`, keeping capacity; resets `has_deps`.
  void clear();
  // Frees the storage of all six sets and maps; the label, writer count and mark stay.
  void release();

  struct DedupStats {
    uint64_t hits = 0;     // probe indexes before the removal
    uint64_t removed = 0;  // indexes removed
    uint64_t modules = 0;  // modules whose list had repeats
    friend bool operator==(const DedupStats&, const DedupStats&) = default;
  };
  // Keeps the first occurrence of each probe index in every module's list, in order. Stats
  // only when something was removed.
  std::optional<DedupStats> dedup();
  // The same with a caller's scratch set, emptied (not freed) before each list.
  std::optional<DedupStats> dedup(std::unordered_set<uint32_t>& scratch);

  // Union of the sets; the other's probe lists appended to ours, repeats included. The
  // label, writer count and mark of this collector do not change.
  void aggregate(const DepsCollector& other);
  // Folds a module's initialisation into this collector: each unit's collector, and every
  // unit that is not a function.
  void aggregate_module_initers(const SourceModuleCore& module);

  // Fills this collector (of the mapping's live graph) from `source` (of the mapped graph).
  // `source` loses its sets, but keeps its probe hits.
  void take_from_mapped(PGraphMap& mapping, DepsCollector& source, bool quiet);
  // Maps each of `units` (consumed) and inserts the counterparts into `target`; units
  // without one are dropped.
  static void take_mapped_units(AddrSet<CodeUnit>& target, AddrSet<CodeUnit>&& units, PGraphMap& mapping,
                                bool quiet);

  // ---- the dependency digest ----
  // One (count, sum) pair per set, in the order units, units_recursive, symbols, assigns,
  // called_spans. Each element adds one to the count and the fold mix of its (mapped)
  // address to the sum, so the result does not depend on iteration order.
  struct DigestSums {
    std::array<uint64_t, 5> counts{};
    std::array<u128, 5> sums{};
    void add(size_t set, const void* mapped);
  };
  // BLAKE3 over the five pairs (count as 8 LE bytes, sum as 16 LE bytes), first 16 bytes
  // of the output read little-endian.
  static u128 combine_sums(const DigestSums& sums);

  // The digest over the mapped elements. `map_unit` and `map_symbol` return null for an
  // element without a counterpart (skipped); `map_span` always returns a span. Probe hits
  // do not take part. Only meaningful within one process: it is made of addresses.
  template <class MapUnit, class MapSymbol, class MapSpan>
  u128 hash(MapUnit&& map_unit, MapSymbol&& map_symbol, MapSpan&& map_span) const {
    DigestSums d;
    for (CodeUnit* u : units)
      if (const void* m = map_unit(u)) d.add(0, m);
    for (CodeUnit* u : units_recursive)
      if (const void* m = map_unit(u)) d.add(1, m);
    for (SymbolCore* s : symbols)
      if (const void* m = map_symbol(s)) d.add(2, m);
    for (SymbolCore* s : assigns)
      if (const void* m = map_symbol(s)) d.add(3, m);
    for (CoverageSpan* s : called_spans) d.add(4, map_span(s));
    return combine_sums(d);
  }
  // The digest of a graph's own collector: every element is its own counterpart.
  u128 own_hash() const;
};

// Import-time code that ran before anything recorded it (modules imported before the session
// started): each unit of `modules` that is not a function gets every function unit of
// `modules` as a callee, the calls it may have made (only their functions existed then).
// Under the coverage lock.
void assume_unrecorded_import_calls(std::span<SourceModuleCore* const> modules, graph_serde::StableAlloc& arena);

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record form, declared in deps_collector.cpp.
template <>
struct GraphSerde<pgraph::DepsCollector> : RecordOutOfLine<pgraph::DepsCollector> {
  static constexpr std::string_view type_name = "DepsCollector";
};
extern template struct RecordOutOfLine<pgraph::DepsCollector>;

}  // namespace vorn::graph_serde
