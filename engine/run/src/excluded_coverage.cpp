#include "run/excluded_coverage.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "pgraph/coverage_hooks.h"

namespace vorn::run {

namespace {

constexpr const char* kTarget = "run::excluded_coverage";

void copy_span(pgraph::PGraphMap& map, pgraph::CoverageSpan& stored, bool out_of_date, uint64_t flag,
               std::optional<pgraph::SpanResult> result) {
  pgraph::CoverageSpan* live = map.map_span(stored);
  if (!live->collector.empty()) return;
  live->flags |= flag;
  live->elapsed = stored.elapsed;
  live->result = result.value_or(stored.result);
  live->collector.take_from_mapped(map, stored.collector, out_of_date);
}

void copy_baseline(LoadedBaseline& b, TestRegistry& registry, const live::OrderedStrSet& loaded_names,
                   graph_serde::StableAlloc& arena) {
  pgraph::PGraphDiff& diff = *b.diff;
  pgraph::PGraphMap& map = diff.map;
  const pgraph::JobRef* job = b.report.job.get();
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
      log::warn(kTarget, "Selected test outside the command line's scope, not run and not carried over: {}",
                span.name);
      continue;
    }
    // Only a baseline that did not require the test justifies its skip.
    const TestBaseline* mark = t->baseline(job);
    if (mark == nullptr || mark->hits != 0) continue;
    copy_span(map, span, false, sel.in_scope ? kSpanFlagCopiedSkipped : 0, std::nullopt);
  }
  for (auto& box : diff.baseline.modules) {
    pgraph::SourceModuleCore& stored = *box;
    pgraph::SourceModuleCore* live = map.mapped_module(stored);
    if (live == nullptr || b.walk.touched_modules.contains(&stored)) continue;
    const std::string path = stored.inner->rel_path.string();
    if (utf8_valid(path) && loaded_names.contains(path)) continue;
    log::trace(kTarget, "Module unmodified, copying coverage from prev job: {}", stored.inner->name);
    pgraph::SourceModuleCore::take_probe_offsets(*live, stored);
    for (auto& unit_box : stored.units) {
      pgraph::CodeUnit& unit = *unit_box;
      if (!unit.collector || (*unit.collector)->empty()) continue;
      auto* slot = live->units.get(unit.ordinal);
      if (slot == nullptr) {
        log::error(kTarget, "Stored unit {} has no live counterpart in {}; its coverage is not copied", unit.ordinal,
                   stored.inner->name);
        continue;
      }
      pgraph::CodeUnit& target = **slot;
      target.ensure_collector(arena).take_from_mapped(map, **unit.collector, false);
    }
  }
}

}  // namespace

void copy_excluded_coverage(std::span<LoadedBaseline> baselines, TestRegistry& registry,
                            const live::OrderedStrSet& loaded_names, graph_serde::StableAlloc& arena,
                            pgraph::GlobalCoverage* coverage) {
  for (LoadedBaseline& b : baselines) {
    std::unique_lock<std::mutex> lock;
    if (coverage != nullptr) lock = coverage->lock_coverage();
    copy_baseline(b, registry, loaded_names, arena);
  }
}

void copy_excluded_coverage(TestSelector& selector, live::Session& session) {
  std::vector<LoadedBaseline> baselines = std::exchange(selector.baselines, {});
  copy_excluded_coverage(baselines, selector.registry, selector.load_plan.names, session.arena(), session.coverage);
}

}  // namespace vorn::run
