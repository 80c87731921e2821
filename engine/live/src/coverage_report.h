// The run's file, line and probe coverage, computed at the end of the run from the merged
// program graph; its totals are the coverage figures of the job report.
//
// Modules without source: the loader (the master's Python session) answers only for modules
// it analysed, so a module imported only in workers would drop out. Such a module's text is
// asked of a fallback (the worktree's source loader) and taken only when its Git blob id is
// the module's recorded one: an edited file would map the probes onto other lines. A module
// still without source is left out of every figure, with one warning giving the count and a
// debug line per module.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "live/coverage_totals.h"
#include "pgraph/source_file.h"

namespace vorn::pgraph {
class CorePGraph;
struct SourceModuleCore;
}  // namespace vorn::pgraph

namespace vorn::live {

class SourceLoader;

// An insertion-ordered set of numbers; removal swaps the last element in (order of the
// rest kept, the removed place taken).
class NumberSet {
 public:
  bool contains(uint32_t n) const { return index_.contains(n); }
  void insert(uint32_t n) {
    if (index_.try_emplace(n, items_.size()).second) items_.push_back(n);
  }
  void erase(uint32_t n);
  size_t size() const { return items_.size(); }
  const std::vector<uint32_t>& items() const { return items_; }

 private:
  std::vector<uint32_t> items_;
  std::unordered_map<uint32_t, size_t> index_;
};

struct CoverageFile {
  // Every probe missed, every probe line missed.
  static CoverageFile create(const pgraph::SourceModuleCore& module, const pgraph::SourceFile& source);

  std::vector<uint32_t> probe_lines;  // per probe number, its 1-based line
  NumberSet hit_probes;
  NumberSet missed_probes;
  NumberSet hit_lines;
  NumberSet missed_lines;
  const pgraph::SourceModuleCore* module;
  const pgraph::SourceFile* source;

  // Marks probe `p` hit; numbers already hit or past the module's probes change nothing.
  void hit(uint32_t p);
};

// The text of a module the loader does not have (the worktree's source loader), or nullopt.
using FallbackSourceFn = std::function<std::optional<pgraph::SourceFile>(const pgraph::SourceModuleCore&)>;

class PGraphCoverage {
 public:
  // Walks every hit list of the graph once and logs "Coverage calculated, ..." (info).
  static PGraphCoverage create(const pgraph::CorePGraph& graph, SourceLoader& loader,
                               FallbackSourceFn fallback = {});

  PGraphCoverage(PGraphCoverage&&) = default;

  // The module's file, made on first use; null when no source can be had (counted once). The
  // pointer holds until the next call.
  CoverageFile* get_file(const pgraph::SourceModuleCore& module);

  // Files in the order their modules were first met with a hit list.
  std::vector<CoverageFile> files;
  CoverageReport report;
  // Modules met with hits that have no source, in the order met.
  std::vector<const pgraph::SourceModuleCore*> without_source;

 private:
  PGraphCoverage(SourceLoader& loader, FallbackSourceFn fallback)
      : loader_(&loader), fallback_(std::move(fallback)) {}

  SourceLoader* loader_;
  FallbackSourceFn fallback_;
  std::unordered_map<const pgraph::SourceModuleCore*, size_t> index_;  // into `files`
  std::unordered_set<const pgraph::SourceModuleCore*> no_source_;
  std::deque<pgraph::SourceFile> fallback_sources_;  // texts the loader does not own
};

}  // namespace vorn::live
