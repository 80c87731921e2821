/*
 * Condenses a program graph into coverage counters and writes them to the log. Collectors of
 * module units are read first, then those of the coverage spans; each passes through
 * add_collector, which returns its row and also adds it to the run's totals and registry sets.
 * create sums the rows by kind and keeps those of the longest spans. The scratch map is emptied
 * for each collector, while the sets of seen units last for the whole report. Logging only reads
 * the finished figures.
 */
#include "live/pgraph_report.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"

namespace vorn::live {

namespace {

using pgraph_report::CoverageStats;
using pgraph_report::Elapsed;

constexpr std::string_view kPgraphReportLog = "pgraph_report";
constexpr std::string_view kTopLevel = "*TopLevel";

// Seconds with one decimal; 0/0 is "NaN" (fmt would print "-nan" or "nan").
std::string secs1(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.1f}", v);
}

}  // namespace

namespace pgraph_report {

Elapsed Elapsed::of(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  const auto ns = static_cast<uint64_t>(d.count());
  // 2,500,000,000 ns becomes 2 s and 500,000,000 ns, which keeps `nanos` below one second as the
  // addition expects.
  return {ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
}

Elapsed& Elapsed::operator+=(const Elapsed& o) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint32_t n = nanos + o.nanos;  // < 2 * 10^9, fits
  uint64_t carry = 0;
  // Two values below one second carry at most one: 700,000,000 + 600,000,000 leaves 300,000,000
  // and a carry of 1.
  if (n >= 1'000'000'000u) {
    n -= 1'000'000'000u;
    carry = 1;
  }
  // Compares against the room left instead of adding first, since an unsigned sum would wrap
  // unnoticed. The order matters: the second subtraction can't wrap once the first test has
  // failed.
  if (o.secs > kMax - secs || carry > kMax - secs - o.secs) {
    // The largest representable value, so a saturated sum stays put whatever is added later and
    // still sorts as the longest.
    secs = kMax;
    nanos = 999'999'999u;
    return *this;
  }
  secs += o.secs + carry;
  nanos = n;
  return *this;
}

CoverageStats& CoverageStats::operator+=(const CoverageStats& o) {
  count += o.count;
  symbol_reads += o.symbol_reads;
  assigns += o.assigns;
  called_spans += o.called_spans;
  registry_member_hits += o.registry_member_hits;
  registry_parent_hits += o.registry_parent_hits;
  duplicate_registries += o.duplicate_registries;
  units += o.units;
  units_recursive += o.units_recursive;
  elapsed += o.elapsed;
  return *this;
}

}  // namespace pgraph_report

PGraphReport::RegistryKey PGraphReport::registry_key(const pgraph::CodeUnit* unit) const {
  // Path and offset identify the registry, not the unit's address: two unit objects with the same
  // path and start count as one registry.
  return {unit->module->inner->rel_path.native(), unit->start.value};
}

CoverageStats PGraphReport::add_collector(const pgraph::DepsCollector& c, Elapsed elapsed,
                                          const pgraph::UnitParentMap& parents, pgraph_report::ScratchMap& scratch) {
  scratch.clear();
  CoverageStats row;
  row.count = 1;
  row.symbol_reads = c.symbols.size();
  row.assigns = c.assigns.size();
  row.called_spans = c.called_spans.size();
  row.units = c.units.size();
  row.units_recursive = c.units_recursive.size();
  row.registry_parent_hits = c.units_recursive.size();
  row.elapsed = elapsed;
  // Creates an entry for each recursively executed unit, so it reaches `registries` below even
  // when none of its items was hit.
  for (const pgraph::CodeUnit* r : c.units_recursive) scratch[r].parent_hits += 1;
  // One pass over the executed units: reading each unit's flags is what costs here.
  for (const pgraph::CodeUnit* u : c.units) {
    if (!(u->flags & pgraph::kUnitRegistryItem)) continue;
    // Counted before the parent lookup: an item without a known parent still shows in the member
    // hits but is credited to no registry.
    ++row.registry_member_hits;
    auto it = parents.find(u);
    if (it == parents.end()) {
      log::debug(kPgraphReportLog, "Registry member unit has no parent");
      continue;
    }
    scratch[it->second].member_hits += 1;
  }
  for (auto& [unit, stats] : scratch) {
    // If a collector holds registry R recursively and two of R's items, R has parent_hits 1 and
    // member_hits 2 and counts as one duplicate. With R alone, or only its items, it is entered as
    // a registry but not as a duplicate.
    if (stats.parent_hits >= 1 && stats.member_hits >= 1) {
      stats.duplicate = 1;
      ++row.duplicate_registries;
      // The row counts per collector, the set per registry: R duplicate in three collectors adds 3
      // to the totals but one key here.
      if (seen_duplicates_.insert(unit).second) duplicate_registries.insert(registry_key(unit));
    }
    if (seen_registries_.insert(unit).second) registries.insert(registry_key(unit));
  }
  // The totals are updated here, so callers add the returned row only to their own groupings.
  totals += row;
  return row;
}

PGraphReport PGraphReport::create(const pgraph::CorePGraph& graph) {
  PGraphReport report;
  report.job = *graph.job;
  const pgraph::UnitParentMap parents = graph.build_unit_parent_map();
  pgraph_report::ScratchMap scratch;

  CoverageStats top;
  for (auto mods = graph.modules.iter(); const auto* m = mods.next();) {
    const pgraph::SourceModuleCore& module = **m;
    report.source_modules += 1;
    report.symbols += module.inner->symtable.defs.len();
    if (module.inner->flags & pgraph::kModDynamicImport) report.dynamic_modules += 1;
    for (auto it = module.units.iter(); const auto* u = it.next();) {
      if (!(*u)->collector) continue;
      // Units' own collectors carry no time, so they are charged zero.
      top += report.add_collector(**(*u)->collector, {}, parents, scratch);
    }
  }
  // Entered even when no unit had a collector. Its count may then be 0, and log() shows the
  // average as NaN.
  report.by_kind.emplace(kTopLevel, top);
  for (const auto& [module, probes] : graph.iter_global_hits()) report.line_probes += probes.size();

  std::vector<const pgraph::CoverageSpan*> spans;
  for (auto it = graph.spans.iter().iter(); auto* entry = it.next();) spans.push_back(entry->value.get());
  // A copy, so that sorting and cutting it leaves `spans` whole and in graph order for the loop
  // below.
  std::vector<const pgraph::CoverageSpan*> by_time = spans;
  // Stable, so among equally long spans the graph's order decides which make the cut.
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto* a, const auto* b) { return Elapsed::of(a->elapsed) > Elapsed::of(b->elapsed); });
  // The minimum keeps resize from padding a shorter list with null pointers.
  by_time.resize(std::min<size_t>(by_time.size(), 10));
  const std::unordered_set<const pgraph::CoverageSpan*> longest(by_time.begin(), by_time.end());

  for (const pgraph::CoverageSpan* span : spans) {
    CoverageStats row = report.add_collector(span->collector, Elapsed::of(span->elapsed), parents, scratch);
    if (longest.contains(span)) report.longest_spans.emplace_back(fmt::format("{}:{}", span->typ, span->name), row);
    report.by_kind[std::string(span->typ)] += row;
  }
  // Rows were appended in graph order, so the chosen ones still need sorting by time.
  std::stable_sort(report.longest_spans.begin(), report.longest_spans.end(),
                   [](const auto& a, const auto& b) { return a.second.elapsed > b.second.elapsed; });
  return report;
}

void PGraphReport::log_sizes() const {
  if (!log::enabled(log::Level::Info)) return;
  // A rough size at four bytes per probe, rounded down by integer division: 1,000,000 probes show
  // as 3.
  std::string tail = fmt::format("\n    {:<18} hits={:<10} (module,_) ~{} MB", "line_probes", line_probes,
                                 line_probes * 4 / 1048576);
  // The map can't be sorted in place, so pointers to its entries are sorted instead; they stay
  // valid because the map isn't changed here.
  std::vector<const std::pair<const std::string, CoverageStats>*> kinds;
  for (const auto& entry : by_kind) kinds.push_back(&entry);
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  for (const auto* k : kinds) {
    const CoverageStats& r = k->second;
    fmt::format_to(std::back_inserter(tail),
                   "\n    {:<18} n={:<7} units={:<10} u_rec={:<8} symbols={:<8} assigns={:<6} called={:<8}", k->first,
                   r.count, r.units, r.units_recursive, r.symbol_reads, r.assigns, r.called_spans);
  }
  log::info(kPgraphReportLog, "PGraph sizes: {} modules, {} symbols, {} spans, {} registries{}", source_modules, symbols,
            totals.count, registries.size(), tail);
}

void PGraphReport::log() const {
  log_sizes();
  if (!log::enabled(log::Level::Info)) return;
  std::string s;
  // Kinds appear in the map's unspecified order here, unlike the size event, which sorts them by
  // count.
  for (const auto& [kind, r] : by_kind) {
    const double secs = r.elapsed.seconds();
    fmt::format_to(std::back_inserter(s), "\n    {}: {} spans, {}s total, {}s avg", kind, r.count, secs1(secs),
                   secs1(secs / static_cast<double>(r.count)));
  }
  s += "\nlongest spans:\n";
  for (const auto& [label, r] : longest_spans) {
    fmt::format_to(std::back_inserter(s),
                   "    {}: {}s elapsed, {} dynamic symbol reads, {} called spans, {} globals ambiguous mutations, {} "
                   "duplicate registry coverage, {} registry parent hits\n",
                   label, secs1(r.elapsed.seconds()), r.symbol_reads, r.called_spans, r.assigns,
                   r.duplicate_registries, r.registry_parent_hits);
  }
  // The arguments must follow the placeholders' order. The duplicate figure is the size of the
  // set, so it counts distinct registries and can be lower than the sum over the rows.
  log::info(kPgraphReportLog,
            "\n===== Program {} ======\n{} source modules\n{} registries:\n    {} registries with duplicate coverage\n"
            "    {} registry parent hits\n    {} registry member hits\n{} dynamically loaded modules:\n"
            "    {} dynamic symbol reads\n{} globals ambiguous mutations\n{} coverage spans:{}",
            job.profile_uri, source_modules, registries.size(), duplicate_registries.size(),
            totals.registry_parent_hits, totals.registry_member_hits, dynamic_modules, totals.symbol_reads,
            totals.assigns, totals.count, s);
}

}  // namespace vorn::live
