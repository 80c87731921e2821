// `DepsCollector`: what a piece of running code depended on (code units, probe hits per
// module, symbols read and assigned, coverage spans called). Held inline by every coverage
// span and boxed in the arena for a code unit. This file declares the collector's fields,
// construction and stored form; recording, merging and digests are built on top of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/u128.h"
#include "graph_serde/core/serde.h"

namespace vorn::pgraph {

class CodeUnit;
class CoverageSpan;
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
  friend constexpr auto graph_serde_describe(std::type_identity<DepsCollector>) {
    using namespace graph_serde;
    return record("DepsCollector", field<&DepsCollector::units>("units"),
                  field<&DepsCollector::units_recursive>("units_recursive"),
                  field<&DepsCollector::probe_hits_by_mod>("probe_hits_by_mod"),
                  field<&DepsCollector::symbols>("symbols"), field<&DepsCollector::assigns>("assigns"),
                  field<&DepsCollector::called_spans>("called_spans"));
  }

  bool empty() const {
    return units.empty() && units_recursive.empty() && probe_hits_by_mod.empty() && symbols.empty() &&
           assigns.empty() && called_spans.empty();
  }
};

}  // namespace vorn::pgraph
