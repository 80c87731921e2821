// The end-of-run report of the merged program graph: how many source modules, registries
// and dynamically loaded modules the run saw, what each kind of coverage span cost, the ten
// longest spans and the sizes of the graph's collections. Diagnostic output only.
//
// Duplicate registry coverage: a registry's coverage in one collector is duplicate when the
// collector holds the registry as a whole (recursively executed) and at least one of its
// items individually, i.e. `parent_hits` 1 and `member_hits` >= 1. The run's total counts
// the distinct registries that are duplicate in any collector.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pgraph/core_pgraph.h"
#include "pgraph/job_ref.h"

namespace vorn::live {

namespace pgraph_report {

// Seconds and nanoseconds; sums saturate at the largest count of seconds, since spans come
// from other processes and stored baselines and one corrupt value must not stop the run.
struct Elapsed {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // < 10^9

  // A negative duration (only in corrupt data) counts as zero.
  static Elapsed of(std::chrono::nanoseconds d);
  double seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  Elapsed& operator+=(const Elapsed& o);
  friend auto operator<=>(const Elapsed&, const Elapsed&) = default;
};

// One collector's figures, or the sum of several.
struct CoverageStats {
  uint64_t count = 0;
  uint64_t symbol_reads = 0;
  uint64_t assigns = 0;
  uint64_t called_spans = 0;
  uint64_t registry_member_hits = 0;
  uint64_t registry_parent_hits = 0;
  uint32_t duplicate_registries = 0;
  uint64_t units = 0;
  uint64_t units_recursive = 0;
  Elapsed elapsed;

  // Adds every field (counts wrap as unsigned integers; the elapsed time saturates).
  CoverageStats& operator+=(const CoverageStats& o);
  friend bool operator==(const CoverageStats&, const CoverageStats&) = default;
};

// Scratch counters of one registry within one collector.
struct RegistryStats {
  uint64_t member_hits = 0;  // items hit individually
  uint64_t parent_hits = 0;  // 1 when the registry itself was recursively executed
  uint32_t duplicate = 0;
};

using ScratchMap = std::unordered_map<const pgraph::CodeUnit*, RegistryStats, pgraph::AddrFoldHash>;

}  // namespace pgraph_report

class PGraphReport {
 public:
  // A registry: the relative path of its module and its unit's start offset.
  using RegistryKey = std::pair<std::string, uint32_t>;
  struct RegistryKeyHash {
    size_t operator()(const RegistryKey& k) const noexcept {
      return std::hash<std::string>{}(k.first) ^ (std::hash<uint32_t>{}(k.second) * 0x9E3779B97F4A7C15ULL);
    }
  };
  using RegistrySet = std::unordered_set<RegistryKey, RegistryKeyHash>;

  // Reads the graph only.
  static PGraphReport create(const pgraph::CorePGraph& graph);

  // Figures of one collector charged with `elapsed`; adds them into `totals` and the
  // collector's registries into `registries`. `scratch` is emptied first.
  pgraph_report::CoverageStats add_collector(const pgraph::DepsCollector& collector, pgraph_report::Elapsed elapsed,
                                             const pgraph::UnitParentMap& parents, pgraph_report::ScratchMap& scratch);

  // The size event, then the program event (info level).
  void log() const;
  void log_sizes() const;

  pgraph::JobRef job;
  std::vector<std::pair<std::string, pgraph_report::CoverageStats>> longest_spans;  // at most 10, longest first
  pgraph_report::CoverageStats totals;
  std::unordered_map<std::string, pgraph_report::CoverageStats> by_kind;  // "*TopLevel" and span types
  RegistrySet registries;
  RegistrySet duplicate_registries;  // duplicate in at least one collector
  uint64_t source_modules = 0;
  uint64_t symbols = 0;
  uint64_t dynamic_modules = 0;
  uint64_t line_probes = 0;

 private:
  RegistryKey registry_key(const pgraph::CodeUnit* unit) const;

  // Units already entered into `registries` / `duplicate_registries`: each key is formed once.
  std::unordered_set<const pgraph::CodeUnit*, pgraph::AddrFoldHash> seen_registries_;
  std::unordered_set<const pgraph::CodeUnit*, pgraph::AddrFoldHash> seen_duplicates_;
};

}  // namespace vorn::live
