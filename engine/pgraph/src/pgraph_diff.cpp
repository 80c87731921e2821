/*
 * Pairs every baseline source module with its live counterpart through `map`, then diffs each
 * pair's units by content hash and rewrites the baseline's positions in place. `build` drives it:
 * all modules are paired first, then symbols are matched and units diffed pair by pair, and only
 * then are changed import bindings and binary modules collected. The pairs' ordinal and probe
 * tables end up in the module mappers, where `PGraphMap::map_unit` and `map_probe_hits` read them.
 * Since positions are overwritten as the diff goes, whatever needs the baseline's own offsets has
 * to be taken before that.
 */
#include "pgraph/pgraph_diff.h"

#include <algorithm>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vorn::pgraph {

namespace {

constexpr std::string_view kPgraphDiffLog = "pgraph.diff";

// An ordinal past the last unit is fatal here, so callers can use the reference without a test.
CodeUnit& unit_at(SourceModuleCore& m, size_t i) {
  StableBox<CodeUnit>* u = m.units.get(i);
  check(u != nullptr, "index out of bounds");
  return **u;
}

[[noreturn]] void invalid_unit_range(const SourceModuleCore& m) {
  fatal(fmt::format("Invalid unit range in {}", utf8_lossy(m.inner->rel_path.native())));
}

bool is_zero(const ModuleHash& h) {
  return std::all_of(h.bytes.begin(), h.bytes.end(), [](uint8_t b) { return b == 0; });
}

// Compares by address, so `target` must be a symbol of the same graph as `s`.
bool has_alias_target(const SymbolCore& s, const SymbolCore* target) {
  for (SymbolCore* t : s.alias_targets()) {
    if (t == target) return true;
  }
  return false;
}

}  // namespace

SourceRange unit_range_to_source_range(uint32_t start, uint32_t end,
                                       const graph_serde::StableVec<StableBox<CodeUnit>>& units) {
  const size_t n = units.len();
  check(start <= n && n != 0, "index out of bounds");
  // `start` may equal the count when units were added or removed after the last one; with 3 units,
  // start 3 gives the empty range at the module's size.
  if (start == n) {
    const SourceOffset size = (*units.get(0))->module->size;
    return {size, size};
  }
  const SourceOffset from = (*units.get(start))->start;
  // Without this case `end - 1` would wrap around to the largest 32-bit number. For units starting
  // at 0, 10 and 25, the pair (1, 2) runs from 10 to the end of unit 1.
  if (end == 0) return {from, from};
  const StableBox<CodeUnit>* last = units.get(end - 1);
  check(last != nullptr, "index out of bounds");
  return {from, (*last)->end()};
}

PGraphDiff::PGraphDiff(PGraph& live, PGraphLoader& loader, graph_serde::StableAllocRef baseline_arena,
                       CorePGraph baseline)
    : map(live, loader, /*check_content=*/false),
      baseline_arena(std::move(baseline_arena)),
      baseline(std::move(baseline)),
      loader(loader) {
  // `this->` is needed: the plain name is the constructor parameter, which was moved from above.
  for (auto& env : this->baseline.module_envs) loader.ensure_env(*env);
}

void PGraphDiff::build(RelPathSet& unchanged_paths, BaselineReport& report) {
  std::vector<std::pair<SourceModuleCore*, SourceModuleCore*>> pairs;
  for (auto& box : baseline.modules) {
    if (SourceModuleCore* current = map.map_new_file_mod(*box)) pairs.emplace_back(box.get(), current);
  }
  for (auto [b, c] : pairs) diff_module(*b, *c, unchanged_paths, report);
  // Runs after all pairs have been diffed, because a binding's target may be a symbol of another
  // module. Before that module's symbols are in `back_symbols`, the target would look new and the
  // binding changed.
  for (auto& box : baseline.modules) collect_modified_aliases(box->inner->symtable);
  diff_bin_modules(report);
}

void PGraphDiff::diff_module(SourceModuleCore& b, SourceModuleCore& c, RelPathSet& unchanged_paths,
                             BaselineReport& report) {
  // Has to come before `collect_added_aliases`, which takes a live alias missing from
  // `back_symbols` for an added one.
  map_symbols_bidi(b.inner->symtable, c.inner->symtable);
  collect_added_aliases(b, c, c.inner->symtable);
  if (b.inner->load_time.count() != 0) c.inner->load_time = b.inner->load_time;
  if (b.inner->hash == c.inner->hash) ++report.same_hash_modules;

  // Tokens: equal unit hashes intern to one 32-bit number, so the diff compares integers.
  const size_t nb = b.units.len();
  const size_t nc = c.units.len();
  std::unordered_map<u128, uint32_t, U128Hash> table;
  table.reserve(nb + nc);
  auto intern = [&](const CodeUnit& u) {
    // A new hash gets the table's size before the insertion, so numbers run 0, 1, 2. Baseline
    // units with hashes A B A and current units A C become {0, 1, 0} and {0, 2}.
    return table.try_emplace(u.hash, static_cast<uint32_t>(table.size())).first->second;
  };
  std::vector<uint32_t> before(nb);
  std::vector<uint32_t> after(nc);
  for (size_t i = 0; i < nb; ++i) before[i] = intern(unit_at(b, i));
  for (size_t j = 0; j < nc; ++j) after[j] = intern(unit_at(c, j));
  TokenDiff diff = myers_diff(before, after);

  // Baseline units take the current positions so that explanations point into the current
  // sources: unchanged and modified units their counterpart's, removed units their
  // predecessor's (nothing of theirs is left in the current text).
  // The baseline's probes by unit, from its own text, before its units move.
  const bool renumber = b.inner->hash != c.inner->hash;
  std::vector<ModuleMapper::ProbeSlot> probe_slots;
  std::vector<uint32_t> probes_per_unit;
  if (renumber) {
    std::vector<SourceOffset> starts;
    starts.reserve(nb);
    for (size_t k = 0; k < nb; ++k) starts.push_back(unit_at(b, k).start);
    probe_slots = rank_probes_by_unit(starts, b.probe_offsets, probes_per_unit);
  }

  // Both tables start as all deleted and only unchanged units are entered. A modified unit
  // therefore gets a new position below but no counterpart in either table, so coverage recorded
  // for its old code is not carried to the new code.
  std::vector<uint32_t> cur_to_base(nc, kDeletedOrdinal);
  std::vector<uint32_t> base_to_cur(nb, kDeletedOrdinal);
  auto take_position = [&](uint32_t i, SourceOffset start, uint32_t line) {
    CodeUnit& u = unit_at(b, i);
    u.start = start;
    u.start_line = line;
    // Units are moved in ascending order, so unit i - 1 already has its new position while those
    // after i still have their old one. Starts may be equal but must not go backwards.
    if (i > 0 && start < unit_at(b, i - 1).start) invalid_unit_range(b);
  };
  uint32_t i = 0;
  uint32_t j = 0;
  auto unchanged_until = [&](uint32_t i_end) {
    for (; i < i_end; ++i, ++j) {
      const CodeUnit& cu = unit_at(c, j);
      take_position(i, cu.start, cu.start_line);
      cur_to_base[j] = i;
      base_to_cur[i] = j;
    }
  };
  for (const DiffHunk& hunk : diff.hunks) {
    unchanged_until(hunk.before.start);
    // The overlap of a hunk counts as modified units and is paired by place. With before 4..7 and
    // after 4..6, units 4 and 5 take the positions of current units 4 and 5, and unit 6 falls to
    // the loop below and takes that of unit 5.
    for (; i < hunk.before.end && j < hunk.after.end; ++i, ++j) {
      const CodeUnit& cu = unit_at(c, j);
      take_position(i, cu.start, cu.start_line);
    }
    for (; i < hunk.before.end; ++i) {
      // Units removed at the very start have no predecessor, so they collapse to the beginning of
      // the text.
      if (i == 0) {
        take_position(0, SourceOffset(0), 1);
      } else {
        const CodeUnit& prev = unit_at(b, i - 1);
        take_position(i, prev.start, prev.start_line);
      }
    }
    // Skips added units beyond the overlap; they keep kDeletedOrdinal in `cur_to_base`.
    j = hunk.after.end;
    if (log::enabled(log::Level::Trace)) {
      // A current module without units (nothing to point at) gets an empty range at 0.
      const SourceRange r = nc == 0 ? SourceRange{}
                                    : unit_range_to_source_range(hunk.after.start, hunk.after.end, c.units);
      log::trace(kPgraphDiffLog, "Code Diff: {}->{} units: {}", hunk.before.len(), hunk.after.len(),
                 loader.format_range(c, r.start, r.end));
    }
  }
  unchanged_until(static_cast<uint32_t>(nb));
  // Hunks and the equal runs between them must use up both unit lists exactly.
  check(i == nb && j == nc, "index out of bounds");

  // Set before the order check, which compares the last unit's start with the module's size.
  b.size = c.size;
  b.num_lines = c.num_lines;

  bool ordered = true;
  auto next_start = [&](size_t k) { return k + 1 < nb ? unit_at(b, k + 1).start : b.size; };
  for (size_t k = 0; k < nb && ordered; ++k) ordered = unit_at(b, k).start <= next_start(k);
  if (!ordered) {
    if (log::enabled(log::Level::Debug)) {
      for (size_t k = 0; k < nb; ++k) {
        const SourceOffset start = unit_at(b, k).start;
        const SourceOffset next = next_start(k);
        log::debug(kPgraphDiffLog, "{} {}: {}:{}", start <= next ? "ok " : "BAD", k, start, next);
      }
    }
    invalid_unit_range(b);
  }

  if (diff.has_changes()) {
    // Counts removed and added units separately, so one modified unit adds 2.
    report.changes += diff.removals + diff.additions;
  } else {
    ++report.same_units_modules;
    unchanged_paths.insert(c.inner->rel_path);
  }

  // The entry exists because `map_new_file_mod` made it when it returned this pair.
  auto mapper = map.mappers.find(b.inner);
  check(mapper != map.mappers.end(), "index out of bounds");
  mapper->second.ordinals = std::move(base_to_cur);
  mapper->second.translate_probes = renumber;
  mapper->second.probe_slots = std::move(probe_slots);
  mapper->second.source_probes_per_unit = std::move(probes_per_unit);
  module_diffs.push_back(ModuleDiff{&b, std::move(diff)});
  unit_maps.push_back(UnitMap{&c, std::move(cur_to_base)});
}

// Matches by name within scopes of the same key and descends only where both sides have the child
// scope. Symbols of a scope that is gone stay out of `sym_map`, which is how a removed import is
// recognised later.
void PGraphDiff::map_symbols_bidi(const ScopeCore& baseline_scope, const ScopeCore& current_scope) {
  for (SymbolCore* s : baseline_scope.defs) {
    if (SymbolCore* const* current = current_scope.defs.get(s->name)) {
      map.sym_map.insert_or_assign(s, *current);
      back_symbols.insert_or_assign(*current, s);
    }
  }
  for (const auto& child : baseline_scope.own_children) {
    if (const ScopeCore* current_child = current_scope.own_children.get(child.key)) {
      map_symbols_bidi(child.value, *current_child);
    }
  }
}

void PGraphDiff::collect_added_aliases(SourceModuleCore& b, SourceModuleCore& c, const ScopeCore& current_scope) {
  for (SymbolCore* s : current_scope.defs) {
    if (s->is_alias() && !back_symbols.contains(s)) added_aliases.push_back(AddedAlias{&b, &c, s});
  }
  for (const auto& child : current_scope.own_children) collect_added_aliases(b, c, child.value);
}

void PGraphDiff::collect_modified_aliases(const ScopeCore& baseline_scope) {
  for (SymbolCore* s : baseline_scope.defs) {
    if (const SymbolCore* current = map.map_symbol(s)) {
      // The same set of targets, in any order, is the same binding.
      bool changed = s->alias_count() != current->alias_count();
      for (auto it = current->alias_targets().begin(); !changed && it != current->alias_targets().end(); ++it) {
        auto back = back_symbols.find(*it);
        changed = back == back_symbols.end() || !has_alias_target(*s, back->second);
      }
      if (changed) {
        log::debug(kPgraphDiffLog, "Import binding changed: {}", s->name);
        modified_aliases.push_back(s);
      }
    } else if (s->is_alias()) {
      log::debug(kPgraphDiffLog, "Import binding removed: {}", s->name);
      modified_aliases.push_back(s);
    }
  }
  for (const auto& child : baseline_scope.own_children) collect_modified_aliases(child.value);
}

void PGraphDiff::diff_bin_modules(BaselineReport& report) {
  for (auto& box : baseline.bin_modules) {
    ModuleCore& m = *box;
    // A baseline module without a recorded hash gives nothing to compare and is passed over.
    if (is_zero(m.hash)) continue;
    // Looks the path up in the live graph without asking the loader. A live module whose hash is
    // all zero counts as changed, since equality cannot be shown.
    const ModuleCore* current = map.map_binary_module(m);
    if (current != nullptr && !is_zero(current->hash) && current->hash == m.hash) continue;
    if (current != nullptr) {
      log::debug(kPgraphDiffLog, "Binary module changed: {} {} -> {}", m.display(), m.hash, current->hash);
    } else {
      log::debug(kPgraphDiffLog, "Binary module deleted: {} {}", m.display(), m.hash);
    }
    changed_bin_modules.push_back(&m);
    ++report.changes;
  }
}

}  // namespace vorn::pgraph
