#include "run/excluded_coverage.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "live/session_config.h"
#include "pgraph/coverage_hooks.h"
#include "lpath/logical_path.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session.h"
#include "run/test_registry.h"
#include "run/test_selector.h"
#include "api/db/ch_client.h"

namespace vorn::run {

namespace {

constexpr const char* kExcludedCoverageLog = "run::excluded_coverage";

void copy_span(pgraph::PGraphMap& map, pgraph::CoverageSpan& stored, bool out_of_date, uint64_t flag,
               std::optional<pgraph::SpanResult> result) {
  pgraph::CoverageSpan* live = map.map_span(stored);
  if (!live->collector.empty()) return;
  // The record is the stored one, and so is what it says of its line reads and processes.
  live->flags = (live->flags & ~pgraph::kSpanRecordBits) | (stored.flags & pgraph::kSpanRecordBits) | flag;
  live->elapsed = stored.elapsed;
  live->result = result.value_or(stored.result);
  live->collector.take_from_mapped(map, stored.collector, out_of_date);
}

bool has_line_hits(const pgraph::CorePGraph& graph) {
  for (const auto& entry : graph.spans) {
    const pgraph::CoverageSpan& span = *entry.value;
    if (span.typ != "test") continue;
    for (const auto& [module, hits] : span.collector.probe_hits_by_mod)
      if (!hits.empty()) return true;
  }
  return false;
}

void copy_baseline(LoadedBaseline& b, TestRegistry& registry, const live::OrderedStrSet& loaded_names,
                   graph_serde::StableAlloc& arena, bool wants_lines) {
  pgraph::PGraphDiff& diff = *b.diff;
  pgraph::PGraphMap& map = diff.map;
  const pgraph::JobRef* job = b.report.job.get();
  // A baseline run without line coverage stands in for its tests with no lines at all: the
  // lines of this run would then be those of the tests that ran, without a word.
  const bool lines_missing = wants_lines && !has_line_hits(diff.baseline);
  size_t copied_tests = 0;
  for (auto& entry : diff.baseline.spans) {
    pgraph::CoverageSpan& span = *entry.value;
    if (span.typ != "test") {
      if (b.walk.reusable_spans.contains(&span)) copy_span(map, span, false, 0, std::nullopt);
      continue;
    }
    TestDef* t = registry.find(span.name);
    if (t == nullptr) continue;
    const scheduler::SelectResult& sel = t->task_def.select;
    if (sel.selected) {
      if (sel.in_scope) continue;
      // It was meant to run and did not (the command line left it out): nothing of the
      // baseline's run stands for it in this job, so the next job meets it as new and runs it.
      // Narrowing the command line after a failure is ordinary use: no console line by default.
      log::info(kExcludedCoverageLog, "Selected test outside the command line's scope, not run and not carried over: {}",
                span.name);
      continue;
    }
    // Only a baseline that did not require the test justifies its skip.
    const TestBaseline* mark = t->baseline(job);
    if (mark == nullptr || mark->hits != 0) continue;
    copy_span(map, span, false, sel.in_scope ? kSpanFlagCopiedSkipped : 0, std::nullopt);
    ++copied_tests;
  }
  const std::string job_name = job != nullptr && !job->pretty_id.empty() ? job->pretty_id : "(unnamed)";
  if (lines_missing && copied_tests != 0) {
    log::warn(kExcludedCoverageLog,
              "Baseline job {} recorded no line coverage: the line coverage of this run lacks the {} tests it "
              "did not rerun; a run of every test with line coverage on records it",
              job_name, copied_tests);
  }
  std::unordered_map<const pgraph::ModuleCore*, pgraph::SourceModuleCore*> by_core;
  for (auto& box : diff.baseline.modules) by_core.emplace(box->inner, box.get());
  for (auto& box : diff.baseline.modules) {
    pgraph::SourceModuleCore& stored = *box;
    pgraph::SourceModuleCore* live = map.mapped_module(stored);
    if (live == nullptr) continue;
    const std::string path = stored.inner->rel_path.string();
    if (utf8_valid(path) && loaded_names.contains(path)) continue;
    // What a module this run did not load imports (its live record has only what the mapping
    // gave it): the reuse of an uncovered test's outcome follows these (skip_reuse.h), in the
    // next run's baseline too.
    for (const pgraph::ModuleCore* imported : stored.inner->imported_mods) {
      auto it = by_core.find(imported);
      if (it == by_core.end()) continue;
      if (pgraph::SourceModuleCore* to = map.mapped_module(*it->second)) live->inner->imported_mods.insert(to->inner);
    }
    if (b.walk.touched_modules.contains(&stored)) continue;
    log::trace(kExcludedCoverageLog, "Module unmodified, copying coverage from prev job: {}", stored.inner->name);
    // Offsets into other text would put the hits on other lines; the hits are renumbered
    // onto the live module's own probes instead, or dropped while it has none.
    if (!map.renumbers_probes(stored)) pgraph::SourceModuleCore::take_probe_offsets(*live, stored);
    for (auto& unit_box : stored.units) {
      pgraph::CodeUnit& unit = *unit_box;
      if (!unit.collector || (*unit.collector)->empty()) continue;
      auto* slot = live->units.get(unit.ordinal);
      if (slot == nullptr) {
        log::error(kExcludedCoverageLog, "Stored unit {} has no live counterpart in {}; its coverage is not copied", unit.ordinal,
                   stored.inner->name);
        continue;
      }
      pgraph::CodeUnit& target = **slot;
      target.ensure_collector(arena).take_from_mapped(map, **unit.collector, false);
    }
  }
  if (wants_lines) {
    // Hits of a changed module land on its new probes; without any (this run did not load
    // it, and its probes could not be placed) the lines its skipped tests ran are missing
    // from the export.
    for (auto& box : diff.baseline.modules) {
      const pgraph::SourceModuleCore* live = map.mapped_module(*box);
      if (live == nullptr || !live->probe_offsets.empty() || map.dropped_probe_hits(*box) == 0) continue;
      log::warn(kExcludedCoverageLog,
                "Line coverage of {} recorded by baseline job {} is left out: the file changed and this run did "
                "not load it",
                utf8_lossy(box->inner->rel_path.native()), job_name);
    }
  }
}

}  // namespace

void copy_excluded_coverage(std::span<LoadedBaseline> baselines, TestRegistry& registry,
                            const live::OrderedStrSet& loaded_names, graph_serde::StableAlloc& arena,
                            pgraph::GlobalCoverage* coverage, bool wants_lines) {
  for (LoadedBaseline& b : baselines) {
    std::unique_lock<std::mutex> lock;
    if (coverage != nullptr) lock = coverage->lock_coverage();
    copy_baseline(b, registry, loaded_names, arena, wants_lines);
  }
}

void place_changed_module_probes(std::span<LoadedBaseline> baselines, const live::OrderedStrSet& loaded_names,
                                 live::LangSession& lang) {
  const live::Session& session = lang.inner();
  if (session.config == nullptr || !session.config->run.incremental_line_coverage) return;
  std::unordered_set<const pgraph::SourceModuleCore*> tried;
  for (LoadedBaseline& b : baselines) {
    pgraph::PGraphMap& map = b.diff->map;
    for (auto& box : b.diff->baseline.modules) {
      const pgraph::SourceModuleCore& stored = *box;
      pgraph::SourceModuleCore* live = map.mapped_module(stored);
      if (live == nullptr || !map.renumbers_probes(stored) || stored.probe_offsets.empty() ||
          !live->probe_offsets.empty() || !tried.insert(live).second)
        continue;
      // A module of the load plan is loaded (and rewritten as a test module) by collection.
      const std::string path = stored.inner->rel_path.string();
      if (utf8_valid(path) && loaded_names.contains(path)) continue;
      if (lang.place_probes(*live)) {
        log::debug(kExcludedCoverageLog, "{} probes of the changed module {} placed without loading it",
                   live->probe_offsets.size(), stored.inner->name);
      } else {
        log::debug(kExcludedCoverageLog, "No probes placed for the changed module {}", stored.inner->name);
      }
    }
  }
}

void copy_excluded_coverage(TestSelector& selector, live::LangSession& lang) {
  place_changed_module_probes(selector.baselines, selector.load_plan.names, lang);
  copy_excluded_coverage(selector, lang.inner());
}

void copy_excluded_coverage(TestSelector& selector, live::Session& session) {
  std::vector<LoadedBaseline> baselines = std::exchange(selector.baselines, {});
  const bool wants_lines = session.config != nullptr && session.config->run.incremental_line_coverage;
  copy_excluded_coverage(baselines, selector.registry, selector.load_plan.names, session.arena(), session.coverage,
                         wants_lines);
  // Only the graphs and coverage go: the tests' entries point at the jobs until the run ends.
  for (LoadedBaseline& b : baselines) selector.baseline_jobs.push_back(std::move(b.report.job));
}

}  // namespace vorn::run
