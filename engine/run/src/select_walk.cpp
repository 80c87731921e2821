#include "run/select_walk.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "pgraph/code_unit.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/span_flags.h"
#include "run/skip_reuse.h"

namespace vorn::run {

using pgraph::CodeUnit;
using pgraph::CoverageSpan;
using pgraph::SpanResult;

namespace {

constexpr std::string_view kSelectWalkLog = "vorn::select";

constexpr bool in(SpanResult r, std::initializer_list<SpanResult> set) {
  for (SpanResult s : set)
    if (s == r) return true;
  return false;
}

CodeUnit& unit_at(pgraph::SourceModuleCore& m, uint32_t i) { return **m.units.get(i); }

bool is_test(const CoverageSpan& s) { return s.typ == "test"; }

// What a hunk does to its module's units, for the walk of what the baseline lacks.
enum class Replacement : uint8_t {
  kNone,         // removes units only: the walk of the removed ones is the whole change
  kInPlace,      // each unit edited in place, import-time code for import-time code
  kDefinitions,  // functions edited in place (some perhaps next to import-time code)
  kAdds,         // adds units, or turns a function into code run at import
};

bool runs_at_import(const CodeUnit& u) {
  constexpr uint8_t kNested = pgraph::kUnitFunction | pgraph::kUnitMethod | pgraph::kUnitConstructor;
  return (u.flags & kNested) == 0;
}

// A one-for-one replacement walks each baseline unit, which reaches what its replacement
// reaches when both run at import or both are functions; only a hunk that adds units (or
// turns a function into import-time code) must stand in the module's import.
Replacement replacement_of(pgraph::SourceModuleCore& b, pgraph::SourceModuleCore& cur, const pgraph::DiffHunk& h) {
  if (h.after.len() == 0) return Replacement::kNone;
  if (h.after.len() != h.before.len() || h.after.end > cur.units.len() || h.before.end > b.units.len())
    return Replacement::kAdds;
  bool functions = false;
  for (uint32_t i = 0; i < h.after.len(); ++i) {
    const CodeUnit& old_unit = unit_at(b, h.before.start + i);
    const CodeUnit& new_unit = unit_at(cur, h.after.start + i);
    if (runs_at_import(new_unit) && !runs_at_import(old_unit)) return Replacement::kAdds;
    if (!runs_at_import(new_unit)) functions = true;
  }
  return functions ? Replacement::kDefinitions : Replacement::kInPlace;
}

// Whether the current module binds a name its baseline did not: a new name may shadow one its
// units read elsewhere (a builtin), a read no unit records, so such a module keeps the
// walk of its import for every hunk.
bool binds_new_name(const pgraph::PGraphDiff& diff, const pgraph::SourceModuleCore& cur) {
  for (pgraph::SymbolCore* s : cur.inner->symtable.defs)
    if (!s->is_alias() && !diff.back_symbols.contains(s)) return true;
  return false;
}

// The module's top-level statements other than definitions run at import: walking one reaches
// every span that imported the module.
CodeUnit* nearest_module_level_unit(pgraph::SourceModuleCore& m, uint32_t at) {
  const uint32_t n = static_cast<uint32_t>(m.units.len());
  for (uint32_t i = std::min(at, n); i-- > 0;)
    if (runs_at_import(unit_at(m, i))) return &unit_at(m, i);
  for (uint32_t i = at; i < n; ++i)
    if (runs_at_import(unit_at(m, i))) return &unit_at(m, i);
  return nullptr;
}

// Whether `s` may have run `u`, a module-level unit of `m`, by importing `m`. Building an
// instance records the class's unit too (its class-level data reaches the instance), which is
// no import: a span that built the class counts only when it holds another unit `m` runs at
// import, or when `m` runs none it could show.
bool may_have_imported(const pgraph::CoverageSpan& s, pgraph::SourceModuleCore& m, const CodeUnit& u) {
  auto built = [&](const CodeUnit& cls) {
    if ((cls.flags & pgraph::kUnitClass) == 0) return false;
    for (const CodeUnit* x : s.collector.units)
      if ((x->flags & pgraph::kUnitConstructor) != 0 && x->parent_class == &cls) return true;
    return false;
  };
  if (!built(u)) return true;
  bool other_shown = false;  // m runs another unit at import that an import would have recorded
  for (uint32_t i = 0; i < m.units.len(); ++i) {
    const CodeUnit& x = unit_at(m, i);
    if (&x == &u || !runs_at_import(x) || built(x)) continue;
    if (s.collector.units.contains(const_cast<CodeUnit*>(&x))) return true;
    other_shown = true;
  }
  return !other_shown;
}

// The tests the walk has reached so far and their baseline time, for the debug line of each
// hunk. Kept only when that line is logged.
class AffectedTally {
 public:
  explicit AffectedTally(bool on) : on_(on) {}
  // Before each reset of the walker's visits.
  void absorb(const pgraph::PGraphWalker& walker) {
    if (!on_) return;
    for (const CoverageSpan* s : walker.affected_spans)
      if (s->typ == "test" && tests_.insert(s).second) elapsed_ += std::max(s->elapsed, std::chrono::nanoseconds(0));
  }
  size_t tests() const { return tests_.size(); }
  double seconds() const { return std::chrono::duration<double>(elapsed_).count(); }
  bool on() const { return on_; }

 private:
  bool on_;
  pgraph::AddrSet<const CoverageSpan> tests_;
  std::chrono::nanoseconds elapsed_{0};
};

// Where the hunk is in the current source; a module without units gets an empty range at 0.
std::string hunk_location(pgraph::PGraphLoader& loader, const pgraph::SourceModuleCore& c, const pgraph::DiffHunk& h) {
  const pgraph::SourceRange r = c.units.len() == 0
                                    ? pgraph::SourceRange{}
                                    : pgraph::unit_range_to_source_range(h.after.start, h.after.end, c.units);
  return loader.format_range(c, r.start, r.end);
}

bool is_conftest(const std::filesystem::path& p) { return p.filename() == "conftest.py"; }

// Test ids start with the test file's path relative to the root.
void require_below(BaselineWalk& w, const std::filesystem::path& conftest, std::string_view why) {
  const std::string dir = conftest.parent_path().generic_string();
  const std::string prefix = dir.empty() ? "" : dir + "/";
  const std::string reason = fmt::format("{} {}", why, conftest.generic_string());
  for (const auto& entry : w.diff.baseline.spans) {
    const CoverageSpan& s = *entry.value;
    if (is_test(s) && std::string_view(s.name).starts_with(prefix))
      w.handler.mark_required(s.name, *w.walker.report.job, reason, false);
  }
}

}  // namespace

bool result_good(SpanResult r) { return in(r, {SpanResult::Ok, SpanResult::XPass, SpanResult::XFail, SpanResult::OkFlaky}); }
bool result_failed(SpanResult r) {
  return in(r, {SpanResult::Failed, SpanResult::Error, SpanResult::InternalError, SpanResult::Timeout});
}
bool result_unhealthy(SpanResult r) {
  return in(r, {SpanResult::NotSet, SpanResult::Failed, SpanResult::Error, SpanResult::Killed,
                SpanResult::InternalError, SpanResult::SkippedAfterError, SpanResult::Timeout});
}
bool result_reusable(SpanResult r) {
  return result_good(r) ||
         in(r, {SpanResult::SkippedInCode, SpanResult::SkippedByConfig, SpanResult::SkippedRedundant});
}
bool result_rerun_unhealthy(SpanResult r) {
  return result_unhealthy(r) || in(r, {SpanResult::XPass, SpanResult::OkFlaky});
}

void select_modified(BaselineWalk& w) {
  pgraph::PGraphWalker& walker = w.walker;
  pgraph::PGraphDiff& diff = w.diff;
  const pgraph::JobRef& job = *walker.report.job;
  walker.init_results(diff.baseline);

  // The baseline's own verdicts. A test whose outcome cannot be reused (not run, killed,
  // skipped after an error) would otherwise never run again and be copied on forever.
  for (const auto& entry : diff.baseline.spans) {
    const CoverageSpan& s = *entry.value;
    if (!is_test(s)) continue;
    const char* reason = nullptr;
    if (!result_reusable(s.result)) {
      if (w.outcomes_seeded) continue;
      reason = result_failed(s.result) ? "Test failed in baseline" : "Test not reusable in baseline";
    } else if (s.result == SpanResult::OkFlaky && w.primary && !w.outcomes_seeded)
      reason = "Test flaky in baseline";
    else if (s.collector.units.empty() && s.collector.units_recursive.empty() && s.collector.called_spans.empty()) {
      // No unit and no called span: no change can reach it through the walk, so the
      // baseline vouches for it only while the code that decided it (its module and what
      // that imports, the conftest.py files above it) is unchanged.
      if (uncovered_outcome_holds(w.diff, s)) continue;
      reason = "Test has no coverage in baseline";
    }
    if (reason == nullptr) continue;
    w.handler.mark_selected(s.name, job, reason);
    walker.mark_span_used(s, w.index);
  }

  AffectedTally tally(log::enabled(log::Level::Debug));

  // Deleted modules: every unit they had.
  for (auto& box : diff.baseline.modules) {
    if (diff.map.mapped_module(*box) != nullptr) continue;
    if (is_conftest(box->inner->rel_path)) require_below(w, box->inner->rel_path, "conftest.py deleted:");
    walker.stack.push(pgraph::ExplainDeletedModule{box.get()});
    for (auto& u : box->units) walker.mark_unit_affected(w.handler, diff.map, w.index, *u);
    walker.stack.pop();
  }

  // Changed bindings, then names the baseline did not have.
  tally.absorb(walker);
  walker.reset_visits();
  for (pgraph::SymbolCore* s : diff.modified_aliases) walker.mark_symbol_affected(w.handler, diff.map, w.index, *s);
  for (const pgraph::AddedAlias& a : diff.added_aliases)
    walker.mark_added_alias_affected(w.handler, diff.map, w.index, *a.baseline_module, a.symbol->name);

  // Unit changes, one walk per hunk.
  for (size_t k = 0; k < diff.module_diffs.size(); ++k) {
    const pgraph::ModuleDiff& md = diff.module_diffs[k];
    if (md.units.hunks.empty()) continue;
    pgraph::SourceModuleCore& b = *md.baseline;
    if (is_conftest(b.inner->rel_path)) require_below(w, b.inner->rel_path, "conftest.py changed:");
    bool added_units = false;
    const bool binds_new_names = k < diff.unit_maps.size() && binds_new_name(diff, *diff.unit_maps[k].current);
    for (const pgraph::DiffHunk& h : md.units.hunks) {
      tally.absorb(walker);
      walker.reset_visits();
      for (uint32_t i = h.before.start; i < h.before.end; ++i)
        walker.mark_unit_affected(w.handler, diff.map, w.index, unit_at(b, i));
      if (h.after.len() != 0) added_units = true;
      Replacement kind = h.after.len() == 0 ? Replacement::kNone : Replacement::kAdds;
      if (kind == Replacement::kAdds && k < diff.unit_maps.size() && !binds_new_names)
        kind = replacement_of(b, *diff.unit_maps[k].current, h);
      if (kind == Replacement::kDefinitions) {
        // Units edited in place stand for themselves; a `def` may now run other code at
        // import (its decorators, its defaults), so the module's import is reached too, but
        // not the readers of its neighbour's names. Explained by the edited def, not by the
        // unchanged statement that stands for the import.
        walker.import_modules.insert(&b);
        uint32_t edited = h.before.start;
        while (edited + 1 < h.before.end && runs_at_import(unit_at(b, edited))) ++edited;
        if (CodeUnit* u = nearest_module_level_unit(b, h.before.start)) {
          walker.stack.push(pgraph::ExplainUnit{&unit_at(b, edited)});
          for (pgraph::CoverageSpan* s : pgraph::UsageIndex::get(w.index.unit_spans, u))
            if (may_have_imported(*s, b, *u)) walker.mark_span_affected(w.handler, diff.map, w.index, *s);
          walker.stack.pop();
        }
      } else if (kind == Replacement::kAdds) {
        // Added units have no baseline counterpart to walk: their module's import is. A
        // module of definitions only runs no unit of its own at import; its functions stand
        // for it (a new `def open` shadows the builtin they call, a read no unit records).
        if (CodeUnit* u = nearest_module_level_unit(b, h.before.start)) {
          walker.mark_unit_affected(w.handler, diff.map, w.index, *u);
        } else {
          for (auto& unit : b.units) walker.mark_unit_affected(w.handler, diff.map, w.index, *unit);
        }
      }
      if (tally.on() && k < diff.unit_maps.size()) {
        tally.absorb(walker);
        log::debug(kSelectWalkLog, "Code diff affects {} tests, {:.1f}s: {} ({}->{} units)", tally.tests(), tally.seconds(),
                   hunk_location(diff.loader, *diff.unit_maps[k].current, h), h.before.len(), h.after.len());
      }
    }
    // Names the added units bind shadow what the baseline's readers found before.
    if (added_units && k < diff.unit_maps.size()) {
      walker.reset_visits();
      for (pgraph::SymbolCore* s : diff.unit_maps[k].current->inner->symtable.defs) {
        if (s->is_alias() || diff.back_symbols.contains(s)) continue;
        walker.mark_added_alias_affected(w.handler, diff.map, w.index, b, s->name);
      }
    }
  }

  // Removed units: what read the names they assigned now finds another binding.
  tally.absorb(walker);
  walker.reset_visits();
  for (const pgraph::ModuleDiff& md : diff.module_diffs) {
    auto mapper = diff.map.mappers.find(md.baseline->inner);
    if (mapper == diff.map.mappers.end()) continue;
    const std::vector<uint32_t>& ordinals = mapper->second.ordinals;
    for (uint32_t i = 0; i < ordinals.size() && i < md.baseline->units.len(); ++i) {
      if (ordinals[i] != pgraph::kDeletedOrdinal) continue;
      const CodeUnit& u = unit_at(*md.baseline, i);
      for (pgraph::SymbolCore* s : u.assigns) {
        if (diff.map.map_symbol(s) == nullptr) continue;
        if (s->is_alias() && (u.flags & pgraph::kUnitFromImport) != 0) continue;
        walker.mark_symbol_affected(w.handler, diff.map, w.index, *s);
      }
    }
  }

  walker.reset_visits();
  for (pgraph::ModuleCore* m : diff.changed_bin_modules) walker.mark_bin_mod_affected(w.handler, diff.map, w.index, *m);
  walker.reset_visits();
}

bool code_changed(const pgraph::PGraphDiff& diff) {
  for (const pgraph::ModuleDiff& md : diff.module_diffs)
    if (!md.units.hunks.empty()) return true;
  if (!diff.modified_aliases.empty() || !diff.added_aliases.empty() || !diff.changed_bin_modules.empty()) return true;
  for (const auto& box : diff.baseline.modules)
    if (diff.map.mapped_module(*box) == nullptr) return true;
  return false;
}

namespace {

// A followed child's coverage reaches its caller as a "remote" span.
bool calls_followed_child(const CoverageSpan& s) {
  for (const CoverageSpan* c : s.collector.called_spans)
    if (c->typ == "remote") return true;
  return false;
}

bool started_unfollowed(const CoverageSpan& s) {
  const bool started = (s.flags & pgraph::kSpanStartedProcess) != 0;
  // A followed child's span comes from that child, and a fixture's is also made by the tests
  // naming it, with flags that lack the watch bit: only what they started counts.
  if (s.typ == "remote") return started;
  if (s.typ == "fixture") return started && !calls_followed_child(s);
  if (!is_test(s)) return false;
  if (!started && (s.flags & pgraph::kSpanProcessesWatched) != 0) return false;
  return !calls_followed_child(s);
}

}  // namespace

size_t select_unfollowed_processes(BaselineWalk& w) {
  std::vector<const CoverageSpan*> from;
  for (const auto& e : w.diff.baseline.spans)
    if (started_unfollowed(*e.value)) from.push_back(e.value.get());
  if (from.empty()) return 0;
  log::info(kSelectWalkLog, "{} spans of baseline {} started processes the engine may not have followed: their tests run",
            from.size(), w.walker.report.job->pretty_id);
  w.walker.reset_visits();
  for (const CoverageSpan* s : from) {
    w.walker.stack.push(pgraph::ExplainStartedProcess{s});
    w.walker.mark_span_affected(w.handler, w.diff.map, w.index, *s);
    w.walker.stack.pop();
  }
  w.walker.reset_visits();
  return from.size();
}

void require_all(BaselineWalk& w, const std::string& reason) {
  const pgraph::JobRef& job = *w.walker.report.job;
  log::info(kSelectWalkLog, "{}; baseline {} cannot exclude tests", reason, job.pretty_id);
  for (const auto& e : w.diff.baseline.spans)
    if (is_test(*e.value)) w.handler.mark_required(e.value->name, job, reason, false);
}

void require_below_added_conftests(BaselineWalk& w, const std::vector<std::string>& live_paths) {
  std::unordered_set<std::string> baseline_paths;
  for (auto& box : w.diff.baseline.modules) baseline_paths.insert(box->inner->rel_path.generic_string());
  for (const std::string& p : live_paths)
    if (is_conftest(p) && !baseline_paths.contains(p)) require_below(w, p, "conftest.py added:");
}

bool program_load_check(BaselineWalk& w) {
  for (const auto& entry : w.diff.baseline.spans) {
    CoverageSpan* s = entry.value.get();
    if (s->typ != "program.load" || !result_reusable(s->result) || w.walker.reusable_spans.contains(s)) continue;
    require_all(w, fmt::format("Program load coverage changed: {}", s->name));
    return true;
  }
  return false;
}

}  // namespace vorn::run
