/*
 * Gathers the dependencies of running code into address-keyed sets and per-module probe lists,
 * then merges, translates or digests them. Recording appends probe hits unchecked, so repeats
 * build up until `dedup` or `take_from_mapped` removes them, while `aggregate` may add more.
 * `take_from_mapped` moves content between graphs by replacing each address with its counterpart
 * from the `PGraphMap`. The digest covers the five sets but not the probe hits. Apart from the
 * atomic writer count, the members are plain containers, so changes need the coverage lock.
 */
#include "pgraph/deps_collector.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/error.h"
#include "base/log.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/module.h"
#include "pgraph/pgraph_map.h"
#include "pgraph/scope.h"
#include "graph_serde/core/record_out_of_line.h"

namespace vorn::pgraph {

// The stored form (record.h: RecordOutOfLine); defined ahead of every use in this file.
constexpr auto graph_serde_describe(std::type_identity<DepsCollector>) {
  using namespace graph_serde;
  // `has_deps` is not listed, so a decoded collector starts with 0 and `add_called_span` ignores
  // its span until the mark is set.
  return record("DepsCollector", field<&DepsCollector::units>("units"),
                field<&DepsCollector::units_recursive>("units_recursive"),
                field<&DepsCollector::probe_hits_by_mod>("probe_hits_by_mod"),
                field<&DepsCollector::symbols>("symbols"), field<&DepsCollector::assigns>("assigns"),
                field<&DepsCollector::called_spans>("called_spans"));
}

}  // namespace vorn::pgraph

namespace vorn::pgraph {

// The writer count and mark move with the content: a collector is moved only while no
// writer records into it (when a span is placed in a graph).
DepsCollector::DepsCollector(DepsCollector&& o) noexcept
    : label(o.label),
      units(std::move(o.units)),
      units_recursive(std::move(o.units_recursive)),
      probe_hits_by_mod(std::move(o.probe_hits_by_mod)),
      symbols(std::move(o.symbols)),
      assigns(std::move(o.assigns)),
      called_spans(std::move(o.called_spans)),
      writer_refs(o.writer_refs.load()),
      has_deps(o.has_deps) {}

DepsCollector& DepsCollector::operator=(DepsCollector&& o) noexcept {
  // Moving a set onto itself could lose its elements, so self-assignment is skipped.
  if (this != &o) {
    label = o.label;
    units = std::move(o.units);
    units_recursive = std::move(o.units_recursive);
    probe_hits_by_mod = std::move(o.probe_hits_by_mod);
    symbols = std::move(o.symbols);
    assigns = std::move(o.assigns);
    called_spans = std::move(o.called_spans);
    // An atomic cannot be moved, so its value is copied; the source keeps its own count and mark.
    writer_refs.store(o.writer_refs.load());
    has_deps = o.has_deps;
  }
  return *this;
}

void DepsCollector::add_called_span(CoverageSpan* span) {
  // The mark tested belongs to the called span's collector, not to this one.
  if (span->collector.has_deps != 0) called_spans.insert(span);
}

bool DepsCollector::remove_writer_ref() {
  // A compare-exchange loop rather than a plain subtraction, because zero must be caught before
  // the count changes: an unsigned 0 would wrap to 4294967295. A failed exchange reloads `n`, so
  // the zero test runs again on the fresh value.
  uint32_t n = writer_refs.load(std::memory_order_seq_cst);
  do {
    if (n == 0) [[unlikely]]
      fatal(fmt::format("writer refs of {} must not go below zero", label));
  } while (!writer_refs.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst));
  // `n` still holds the count before the decrement, so 1 means that no writer is left.
  return n == 1;
}

void DepsCollector::clear() {
  units.clear();
  probe_hits_by_mod.clear();
  units_recursive.clear();
  symbols.clear();
  called_spans.clear();
  has_deps = 0;
}

void DepsCollector::release() {
  // `clear()` on a hash container may keep its bucket array; swapping with an empty temporary
  // hands the storage to the temporary, which frees it at the end of the statement.
  AddrSet<CodeUnit>().swap(units);
  AddrSet<CodeUnit>().swap(units_recursive);
  decltype(probe_hits_by_mod)().swap(probe_hits_by_mod);
  AddrSet<SymbolCore>().swap(symbols);
  AddrSet<SymbolCore>().swap(assigns);
  AddrSet<CoverageSpan>().swap(called_spans);
}

std::optional<DepsCollector::DedupStats> DepsCollector::dedup() {
  std::unordered_set<uint32_t> scratch;
  return dedup(scratch);
}

std::optional<DepsCollector::DedupStats> DepsCollector::dedup(std::unordered_set<uint32_t>& scratch) {
  DedupStats st;
  for (auto& [module, hits] : probe_hits_by_mod) {
    // Probe numbers are only unique within one module, so the scratch set must start empty for
    // each list.
    scratch.clear();
    st.hits += hits.size();
    const size_t before = hits.size();
    // `insert` reports false for a number already seen, which marks it for removal. A list 4, 7,
    // 4, 9, 7 becomes 4, 7, 9 and adds 5 to `hits`, 2 to `removed` and 1 to `modules`.
    auto kept = std::remove_if(hits.begin(), hits.end(), [&](uint32_t p) { return !scratch.insert(p).second; });
    hits.erase(kept, hits.end());
    if (hits.size() != before) {
      st.removed += before - hits.size();
      ++st.modules;
    }
  }
  if (st.removed == 0) return std::nullopt;
  return st;
}

void DepsCollector::aggregate(const DepsCollector& other) {
  // The union with itself is itself; appending its own lists would only add repeats.
  if (&other == this) return;
  units.insert(other.units.begin(), other.units.end());
  units_recursive.insert(other.units_recursive.begin(), other.units_recursive.end());
  symbols.insert(other.symbols.begin(), other.symbols.end());
  assigns.insert(other.assigns.begin(), other.assigns.end());
  called_spans.insert(other.called_spans.begin(), other.called_spans.end());
  for (const auto& [module, hits] : other.probe_hits_by_mod) {
    // The lookup creates the entry even when the other list is empty, so the module still counts
    // as met.
    std::vector<uint32_t>& mine = probe_hits_by_mod[module];
    mine.insert(mine.end(), hits.begin(), hits.end());
  }
}

void DepsCollector::aggregate_module_initers(const SourceModuleCore& module) {
  for (auto it = module.units.iter(); const StableBox<CodeUnit>* box = it.next();) {
    CodeUnit* unit = box->get();
    // Collectors of function units are merged too; only the unit itself is left out of `units`
    // when it is a function.
    if (unit->collector) aggregate(**unit->collector);
    if ((unit->flags & kUnitFunction) == 0) units.insert(unit);
  }
}

void assume_unrecorded_import_calls(std::span<SourceModuleCore* const> modules, graph_serde::StableAlloc& arena) {
  // The functions of all modules are gathered before any collector is filled, since import code in
  // one module may call functions of a module that comes later in the list.
  std::vector<CodeUnit*> functions;
  for (SourceModuleCore* m : modules)
    for (auto it = m->units.iter(); const StableBox<CodeUnit>* box = it.next();)
      if (((*box)->flags & kUnitFunction) != 0) functions.push_back(box->get());
  for (SourceModuleCore* m : modules) {
    for (auto it = m->units.iter(); const StableBox<CodeUnit>* box = it.next();) {
      CodeUnit* unit = box->get();
      if ((unit->flags & kUnitFunction) != 0) continue;
      DepsCollector& c = unit->ensure_collector(arena);
      c.units.insert(functions.begin(), functions.end());
    }
  }
}

void DepsCollector::take_mapped_units(AddrSet<CodeUnit>& target, AddrSet<CodeUnit>&& units, PGraphMap& mapping,
                                      bool quiet) {
  // The set is emptied before mapping starts; the explicit clear is needed because a moved-from
  // container has unspecified content.
  AddrSet<CodeUnit> taken = std::move(units);
  units.clear();
  for (CodeUnit* u : taken)
    if (CodeUnit* mapped = mapping.map_unit(*u, quiet)) target.insert(mapped);
}

void DepsCollector::take_from_mapped(PGraphMap& mapping, DepsCollector& source, bool quiet) {
  take_mapped_units(units, std::move(source.units), mapping, quiet);
  take_mapped_units(units_recursive, std::move(source.units_recursive), mapping, quiet);

  std::vector<uint32_t> renumbered;
  for (auto& [module, stored_hits] : source.probe_hits_by_mod) {
    // Hits of a module without a counterpart are dropped. The warning is left out for quiet merges
    // and for modules flagged volatile.
    SourceModuleCore* target = mapping.mapped_module(*module);
    if (target == nullptr) {
      if (!quiet && (module->inner->flags & kModVolatile) == 0)
        log::warn("pgraph", "Cannot map src module {} in collector {} to dst module", module->inner->name,
                  source.label);
      continue;
    }
    // Old numbers on new text would mark other lines: the map renumbers or drops them.
    const std::vector<uint32_t>& hits = mapping.map_probe_hits(*module, stored_hits, renumbered);
    std::vector<uint32_t>& mine = probe_hits_by_mod[target];
    mine.insert(mine.end(), hits.begin(), hits.end());
    // Unlike `aggregate`, this merge leaves the list sorted and free of repeats: 3, 8 merged with
    // 8, 5 gives 3, 5, 8. First-occurrence order is lost here.
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  }

  AddrSet<SymbolCore> read = std::move(source.symbols);
  source.symbols.clear();
  for (SymbolCore* s : read) {
    if (SymbolCore* mapped = mapping.map_symbol(s)) {
      // A symbol without a counterpart is dropped from the set either way; `note_deleted_symbol`
      // decides whether that is logged as an error. `quiet` has no influence on symbol messages.
      symbols.insert(mapped);
    } else if (mapping.note_deleted_symbol(s)) {
      log::error("pgraph", "Failed to map used symbol during collector merge: {}.{}", source.label, s->name);
    }
  }

  AddrSet<SymbolCore> written = std::move(source.assigns);
  source.assigns.clear();
  for (SymbolCore* s : written) {
    if (SymbolCore* mapped = mapping.map_symbol(s)) {
      assigns.insert(mapped);
    } else {
      // For assigned symbols a missing counterpart is always logged, without asking
      // `note_deleted_symbol`.
      log::error("pgraph", "Failed to map assigned symbol during deps copy: {}.{}", source.label, s->name);
    }
  }

  AddrSet<CoverageSpan> called = std::move(source.called_spans);
  source.called_spans.clear();
  // The result is inserted without a null test, relying on `map_span` to return a span for each
  // input.
  for (CoverageSpan* s : called) called_spans.insert(mapping.map_span(*s));
}

void DepsCollector::DigestSums::add(size_t set, const void* mapped) {
  const auto x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mapped));
  // `lo` equals what `AddrFoldHash` yields for the same pointer; `hi` uses a constant that differs
  // in the lowest bit, giving a second 64-bit half. Changing either constant changes the digests.
  const uint64_t lo = AddrFoldHash::fold(x ^ 0x082EFA98EC4E6C89ULL, 0x452821E638D01377ULL);
  const uint64_t hi = AddrFoldHash::fold(x ^ 0x082EFA98EC4E6C88ULL, 0x452821E638D01377ULL);
  sums[set] += u128_from_halves(hi, lo);
  counts[set] += 1;
}

u128 DepsCollector::combine_sums(const DigestSums& d) {
  // Each set has a fixed 24-byte slot, 120 bytes in all, so equal content in different sets gives
  // different input. Set 2, for instance, has its count in bytes 48 to 55 and its sum in bytes 56
  // to 71. An empty set leaves its slot zero.
  std::array<uint8_t, 5 * 24> bytes{};
  for (size_t i = 0; i < 5; ++i) {
    uint8_t* p = bytes.data() + i * 24;
    // Shifting the count out byte by byte fixes little-endian order on any host.
    for (size_t b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(d.counts[i] >> (8 * b));
    const std::array<uint8_t, 16> sum = u128_to_le_bytes(d.sums[i]);
    std::copy(sum.begin(), sum.end(), p + 8);
  }
  Blake3 h;
  h.update(bytes);
  std::array<uint8_t, 16> out{};
  h.finalize(out);
  return u128_from_le_bytes(out);
}

u128 DepsCollector::own_hash() const {
  // One generic lambda serves all three element types, and hands back the address unchanged.
  auto same = [](const auto* p) { return static_cast<const void*>(p); };
  return hash(same, same, same);
}

}  // namespace vorn::pgraph

namespace vorn::graph_serde {
// Emits the codec that the header declares `extern`, so that other files link to it; it needs the
// description at the top of the file.
template struct RecordOutOfLine<pgraph::DepsCollector>;
}  // namespace vorn::graph_serde
