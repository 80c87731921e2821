/*
 * Translates objects of another graph, such as a stored baseline or a delta from another process,
 * into their live counterparts and merges their contents into the live graph. Lookups are
 * remembered by the source object's address, so the source graph must stay in place while the map
 * is used. The entry points `sync_pgraph`, `sync_delta` and `add_fat_collector` share one order:
 * modules first, then their symbols and unit coverage, then spans, whose collectors refer to both.
 * A source object that finds no counterpart is recorded as broken, failed or deleted, or simply
 * maps to null, and the merge goes on without it.
 */
#include "pgraph/pgraph_map.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "graph_serde/core/graph_serde.h"

namespace vorn::pgraph {

namespace {

constexpr std::string_view kPgraphMapLog = "pgraph";
constexpr std::string_view kLoadByPath = "loading module by path";

// A native path need not be valid UTF-8, so the text is fit for messages but not for lookups.
std::string rel_path_text(const ModuleCore& core) { return utf8_lossy(core.rel_path.native()); }

// Lower-case hex without leading zeros.
std::string digest_hex(u128 v) {
  std::string s = u128_to_hex(v);
  const size_t first = s.find_first_not_of('0');
  // A zero digest has no non-zero digit to start from and prints as "0"; 00ff would print as "ff".
  return first == std::string::npos ? "0" : s.substr(first);
}

// The coverage mode read straight from the flag word: a source span is outside data, so a
// stray bit 7 must not reach the fatal check of SpanFlags.
bool is_deduplicated_anonymous(const CoverageSpan& span) {
  // Bits 5 and 6 hold the coverage mode. A span with remote calls is left out even when anonymous,
  // because `map_span` takes such spans by name and not by digest.
  return ((span.flags >> 5) & 0x3) == static_cast<uint64_t>(CoverageMode::Anonymous) &&
         (span.flags & kSpanRemoteCalls) == 0;
}

}  // namespace

// With `check` set, a source module whose content hash differs from the live one is refused.
// `PGraphDiff` passes false so that changed modules are still paired.
PGraphMap::PGraphMap(PGraph& graph, PGraphLoader& load, bool check)
    : pgraph(graph), loader(load), check_content(check) {}

void PGraphMap::inherit(PGraphMap& parent) {
  // Entries of the parent are pointers into its live graph, so they only make sense here if both
  // maps work on the same one.
  check(&parent.pgraph == &pgraph && &parent.loader == &loader, "mappings inherited from another live graph");
  // Walks the whole chain of parents, since a cycle could also close through a grandparent. The
  // parent is kept by address and must outlive this map.
  for (const PGraphMap* m = &parent; m != nullptr; m = m->parent_) check(m != this, "a map inheriting from itself");
  parent_ = &parent;
}

// ---- environments and modules ----

ModuleEnv* PGraphMap::map_module_env(ModuleEnv& env) {
  // Tries the cheapest answer first: an earlier mapping, an earlier failure, then the loader, and
  // after that a live environment with the same hash.
  if (ModuleEnv** live = find_in(&PGraphMap::env_map, &env)) return *live;
  if (in_set(&PGraphMap::failed_envs, &env)) return nullptr;
  if (!loader.ensure_env(env)) {
    log::error(kPgraphMapLog, "Cannot map module env with unresolvable source roots");
    // Remembered so that the many modules sharing this environment neither ask the loader again
    // nor repeat the error.
    failed_envs.insert(&env);
    return nullptr;
  }
  if (ModuleEnv* live = pgraph.find_env(env.hash())) {
    env_map.emplace(&env, live);
    return live;
  }
  // The source environment lives in another arena, so the live graph gets its own copy with the
  // directories in the same order.
  ModuleEnv copy(pgraph.alloc());
  for (auto it = env.import_path.iter(); const StableBox<ImportDir>* dir = it.next();)
    copy.import_path.push_box(ImportDir{(*dir)->rel_path, (*dir)->source_root});
  // Found by hash from now on.
  return pgraph.add_module_env(std::move(copy));
}

ModuleInit PGraphMap::module_init(const ModuleCore& core, ModuleEnv* live_env) {
  // The volatile bit is held back from the loader; `map_new_file_mod` sets it on the live source
  // module itself once the pair is accepted.
  return ModuleInit::with_alloc({core.name, live_env, static_cast<uint8_t>(core.flags & ~kModVolatile)},
                                pgraph.alloc());
}

// A pure lookup that loads nothing. A source module registered at the path is accepted too,
// through its inner core. Misses are not remembered, so a module registered later is still found.
ModuleCore* PGraphMap::map_binary_module(ModuleCore& core) {
  if (ModuleCore** live = find_in(&PGraphMap::bin_map, &core)) return *live;
  std::optional<ModuleCoreRef> found = pgraph.find_module(core.logical_path());
  if (!found) return nullptr;
  ModuleCore* live = found->core();
  bin_map.emplace(&core, live);
  return live;
}

void PGraphMap::load_bin_module(ModuleCore& core, std::string_view context) {
  if (map_binary_module(core) != nullptr) return;
  ModuleEnv* env = core.env == nullptr ? nullptr : map_module_env(*core.env);
  // A module without an environment cannot be loaded by path and is treated like one whose
  // environment failed to map.
  if (env == nullptr) {
    add_broken_mod(core, context);
    return;
  }
  std::optional<ModuleCoreRef> loaded = loader.try_load_module(core.logical_path(), module_init(core, env));
  if (!loaded) {
    add_broken_mod(core, context);
    return;
  }
  bin_map.emplace(&core, loaded->core());
}

// Returns the live module only when this call creates the mapping. Null means either mapped before
// or not mappable, which lets callers do the one-time work (symbols, contents, diff) once per
// module.
SourceModuleCore* PGraphMap::map_new_file_mod(SourceModuleCore& source) {
  ModuleCore& core = *source.inner;
  if (ModuleMapper* mapped = find_in(&PGraphMap::mappers, &core)) {
    // The source may have become volatile since it was mapped, so the flag is passed on at every
    // later meeting as well.
    if ((core.flags & kModVolatile) != 0) mapped->target->inner->flags |= kModVolatile;
    return nullptr;
  }
  SourceModuleCore* target = nullptr;
  if (std::optional<ModuleCoreRef> found = pgraph.find_module(core.logical_path())) {
    // A binary module has no units or probe offsets to merge into.
    if (!found->is_source()) {
      add_broken_module(source, "trying to access binary module as source");
      return nullptr;
    }
    target = found->as_source();
  } else {
    ModuleEnv* env = core.env == nullptr ? nullptr : map_module_env(*core.env);
    if (env == nullptr) {
      add_broken_module(source, "mapping module env");
      return nullptr;
    }
    std::optional<ModuleCoreRef> loaded = loader.try_load_module(core.logical_path(), module_init(core, env));
    if (!loaded) {
      add_broken_module(source, kLoadByPath);
      return nullptr;
    }
    if (!loaded->is_source()) {
      add_broken_module(source, "loading module by path found binary module");
      return nullptr;
    }
    target = loaded->as_source();
  }
  ModuleCore& live = *target->inner;
  if (check_content && core.hash != live.hash) {
    // Both sides are marked before `add_broken_module` runs. That call then takes its volatile
    // branch: a debug line and deleted symbols, with no error and no entry among the broken
    // modules.
    core.flags |= kModVolatile;
    live.flags |= kModVolatile;
    add_broken_module(source, "syncing a module whose content differs from the loaded file");
    return nullptr;
  }
  if ((core.flags & kModVolatile) != 0) live.flags |= kModVolatile;
  if ((core.flags & kModMain) != 0 && (live.flags & kModMain) == 0) {
    log::warn(kPgraphMapLog, "Entrypoint module already loaded as non-entrypoint {}", core.logical_path());
    live.flags |= kModMain;
  }
  // The ordinal table starts empty, which `map_unit` reads as the same ordinal on both sides.
  // `PGraphDiff::diff_module` fills it for changed modules.
  mappers.emplace(&core, ModuleMapper{{}, target});
  return target;
}

// Finds modules that are already mapped and never loads one, so callers must have mapped all
// modules of the batch first; otherwise a valid import would be recorded as broken.
ModuleCore* PGraphMap::map_dep(ModuleCore& core, std::string_view context) {
  if (ModuleMapper* mapped = find_in(&PGraphMap::mappers, &core)) return mapped->target->inner;
  if (ModuleCore** live = find_in(&PGraphMap::bin_map, &core)) return *live;
  add_broken_mod(core, context);
  return nullptr;
}

void PGraphMap::add_broken_mod(ModuleCore& core, std::string_view context) {
  // A module can be missing for many importers but is reported at its first miss only. Of these,
  // only modules under a project root are worth an error line.
  if (!add_to_set(&PGraphMap::broken_mods, &core)) return;
  if (core.root.get() != nullptr && core.root->is_project() && log::enabled(log::Level::Error))
    log::error(kPgraphMapLog, "Module not found when {}: {}", context, core.name);
}

void PGraphMap::add_broken_module(SourceModuleCore& module, std::string_view context) {
  // Volatile modules are expected not to match, so they are not recorded as broken, but their
  // symbols must still count as deleted.
  if ((module.inner->flags & kModVolatile) != 0) {
    log::debug(kPgraphMapLog, "Volatile module ignored when {}: {}", context, rel_path_text(*module.inner));
    add_deleted_syms(module.inner->symtable);
    return;
  }
  if (!add_to_set(&PGraphMap::broken_src_mods, &module)) return;
  // A baseline's module that no longer loads by its path (a deleted test file) is a change the
  // comparison already counts as deleted: no error of the run.
  const log::Level level = context == kLoadByPath ? log::Level::Info : log::Level::Error;
  log::log(level, kPgraphMapLog, "Module not found when {}: {}", context, rel_path_text(*module.inner));
  // A map that does not compare content, like that of `PGraphDiff`, leaves the symbols unmarked
  // here.
  if (check_content) add_deleted_syms(module.inner->symtable);
}

void PGraphMap::add_deleted_syms(const ScopeCore& scope) {
  // Covers the scope and everything nested in it; the order of the visit does not matter, as the
  // result is a set.
  std::vector<const ScopeCore*> stack{&scope};
  while (!stack.empty()) {
    const ScopeCore* s = stack.back();
    stack.pop_back();
    for (SymbolCore* sym : s->defs) (void)add_to_set(&PGraphMap::deleted_syms, sym);
    for (const auto& child : s->own_children) stack.push_back(&child.value);
  }
}

void PGraphMap::sync_sym_map(const ScopeCore& source, const ScopeCore& live, std::string_view scope_name) {
  struct Item {
    const ScopeCore* source;
    const ScopeCore* live;
    std::string_view name;
  };
  // Depth first in insertion order, with an explicit stack.
  std::vector<Item> stack{{&source, &live, scope_name}};
  std::vector<Item> children;
  while (!stack.empty()) {
    // Taken by value because the insertion at the end of the loop may reallocate the stack.
    const Item item = stack.back();
    stack.pop_back();
    for (SymbolCore* sym : item.source->defs) {
      if (SymbolCore* const* match = item.live->defs.get(sym->name)) {
        // Overwrites an earlier entry, so the latest match stands.
        sym_map.insert_or_assign(sym, *match);
      } else if (add_to_set(&PGraphMap::deleted_syms, sym)) {
        log::error(kPgraphMapLog, "Cannot map symbol {}.{} to dest symbol", item.name, sym->name);
      }
    }
    children.clear();
    for (const auto& child : item.source->own_children) {
      if (const ScopeCore* live_child = item.live->own_children.get(child.key))
        children.push_back({&child.value, live_child, child.key});
    }
    // Pushed in reverse so that the first child is popped first: children a, b go on as b, a, and
    // a is handled next with all its own children before b.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

void PGraphMap::report_unit_mismatch(ModuleMapper& mapper, const SourceModuleCore& source, std::string_view why) {
  // One message per module is enough, as every further unit of it would fail for the same reason.
  if (mapper.unit_mismatch_reported) return;
  mapper.unit_mismatch_reported = true;
  log::error(kPgraphMapLog, "Cannot map units of module {}: {}", rel_path_text(*source.inner), why);
}

// Expects the modules of the batch to be mapped and their symbols matched: imports go through
// `map_dep`, and unit collectors are translated through this map.
void PGraphMap::sync_module_contents(SourceModuleCore& source, SourceModuleCore& live) {
  ModuleCore& src = *source.inner;
  ModuleCore& dst = *live.inner;
  if (src.load_time.count() != 0) dst.load_time = src.load_time;
  // A module that maps to itself already holds its probe offsets.
  if (&source != &live) SourceModuleCore::take_probe_offsets(live, source);
  for (ModuleCore* dep : src.imported_mods) {
    if (ModuleCore* mapped = map_dep(*dep, "bin_mod dep")) pgraph.add_import(dst, *mapped);
  }

  // The two modules have equal content hashes, so equal units, unless the peer is broken:
  // then its unit coverage is dropped and its units map to nothing.
  bool merged = false;
  ModuleMapper* mapper = find_in(&PGraphMap::mappers, &src);
  if (source.units.len() != live.units.len()) {
    if (mapper != nullptr) {
      // With different unit counts ordinals cannot be trusted to mean the same code, so from here
      // on `map_unit` returns null for the whole module.
      mapper->units_unmappable = true;
      report_unit_mismatch(*mapper, source,
                           fmt::format("{} units in the source, {} in the live module", source.units.len(),
                                       live.units.len()));
    }
  } else {
    for (auto it = live.units.iter(); StableBox<CodeUnit>* u = it.next();) {
      CodeUnit& unit = **u;
      const StableBox<CodeUnit>* from = source.units.get(unit.ordinal);
      // Units without coverage are skipped before `ensure_collector`, which spares the live unit
      // an empty collector.
      if (from == nullptr || !(*from)->collector || (**(*from)->collector).empty()) continue;
      unit.ensure_collector(pgraph.alloc()).take_from_mapped(*this, **(*from)->collector, false);
      merged = true;
    }
  }
  if (live.probe_offsets.empty() && merged) log::warn(kPgraphMapLog, "Unit coverage without probe offsets: {}", src.name);
}

// Gives each probe its unit and its rank by offset within that unit. With unit starts {0, 10, 20}
// and probes {12, 3, 15}, the slots are {1, 0}, {0, 0} and {1, 1}, and `per_unit` becomes {1, 2,
// 0}. The starts must be ascending because they are searched by bisection.
std::vector<ModuleMapper::ProbeSlot> rank_probes_by_unit(const std::vector<SourceOffset>& unit_starts,
                                                         const std::vector<SourceOffset>& probes,
                                                         std::vector<uint32_t>& per_unit) {
  per_unit.assign(unit_starts.size(), 0);
  std::vector<ModuleMapper::ProbeSlot> slots(probes.size(), ModuleMapper::ProbeSlot{kDeletedOrdinal, 0});
  // Without units every probe keeps kDeletedOrdinal, which callers skip.
  if (unit_starts.empty()) return slots;
  std::vector<uint32_t> order(probes.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so probes at the same offset are ranked by number and the ranks come out the same on
  // each run.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return probes[a] < probes[b]; });
  for (uint32_t p : order) {
    auto after = std::upper_bound(unit_starts.begin(), unit_starts.end(), probes[p]);
    // The unit is the last one starting at or before the probe. For offset 12 the first later
    // start is 20 at index 2, which gives unit 1. A probe ahead of the first unit is counted to
    // unit 0.
    const auto u = static_cast<uint32_t>(after == unit_starts.begin() ? 0 : after - unit_starts.begin() - 1);
    slots[p] = {u, per_unit[u]++};
  }
  return slots;
}

// Renumbers hits from the source's probes to the live module's by way of unit and rank. The result
// refers to either `hits` or `scratch`, so it lasts only as long as that vector is left alone.
// `scratch` must not be the same vector as `hits`, as it is cleared before the hits are read.
const std::vector<uint32_t>& PGraphMap::map_probe_hits(const SourceModuleCore& source,
                                                       const std::vector<uint32_t>& hits,
                                                       std::vector<uint32_t>& scratch) {
  ModuleMapper* found = find_in(&PGraphMap::mappers, source.inner);
  if (found == nullptr || !found->translate_probes || found->target == nullptr) return hits;
  ModuleMapper& m = *found;
  const SourceModuleCore& live = *m.target;
  // The table is built on first use and again when the live module's unit or probe count has
  // changed, for instance after probe offsets arrived with a later sync.
  if (m.live_probes_by_unit.size() != live.units.len() || m.live_probes_seen != live.probe_offsets.size()) {
    std::vector<SourceOffset> starts;
    starts.reserve(live.units.len());
    for (auto u = live.units.iter(); const StableBox<CodeUnit>* box = u.next();) starts.push_back((*box)->start);
    std::vector<uint32_t> counts;
    const std::vector<ModuleMapper::ProbeSlot> slots = rank_probes_by_unit(starts, live.probe_offsets, counts);
    m.live_probes_by_unit.assign(starts.size(), {});
    for (size_t u = 0; u < counts.size(); ++u) m.live_probes_by_unit[u].resize(counts[u]);
    for (size_t p = 0; p < slots.size(); ++p) {
      // The inverse of the slots: from unit and rank back to the live probe number.
      if (slots[p].unit != kDeletedOrdinal) m.live_probes_by_unit[slots[p].unit][slots[p].rank] = static_cast<uint32_t>(p);
    }
    m.live_probes_seen = live.probe_offsets.size();
  }
  scratch.clear();
  for (uint32_t h : hits) {
    // A number beyond the source's probes comes from no known probe and is dropped.
    if (h >= m.probe_slots.size()) continue;
    const ModuleMapper::ProbeSlot slot = m.probe_slots[h];
    if (slot.unit == kDeletedOrdinal) continue;
    uint32_t cur = slot.unit;
    // An empty ordinal table stands for unmoved units. As an example, a hit in slot {1, 1} with
    // ordinals[1] = 3 and live unit 3 holding probes {7, 9} becomes 9.
    if (!m.ordinals.empty()) cur = slot.unit < m.ordinals.size() ? m.ordinals[slot.unit] : kDeletedOrdinal;
    if (cur == kDeletedOrdinal || cur >= m.live_probes_by_unit.size()) continue;
    const std::vector<uint32_t>& now = m.live_probes_by_unit[cur];
    // Ranks are comparable only when both units have equally many probes. The test also keeps the
    // index below in range, because a rank is always less than its unit's probe count.
    if (slot.unit >= m.source_probes_per_unit.size() || now.size() != m.source_probes_per_unit[slot.unit]) continue;
    scratch.push_back(now[slot.rank]);
  }
  // Counts over all calls, while the message below appears once per module.
  m.dropped_hits += hits.size() - scratch.size();
  if (scratch.size() < hits.size() && !m.dropped_reported) {
    m.dropped_reported = true;
    log::debug(kPgraphMapLog, "Probe hits of changed code in {} are not carried over", rel_path_text(*source.inner));
  }
  return scratch;
}

// `quiet` silences the two expected misses, an unmapped module and a deleted unit. Tables or
// ordinals that do not fit the module are still logged, as they point to damaged data.
CodeUnit* PGraphMap::map_unit(const CodeUnit& unit, bool quiet) {
  const ModuleCore& core = *unit.module->inner;
  ModuleMapper* found = find_in(&PGraphMap::mappers, &core);
  if (found == nullptr) {
    // A volatile module was left unmapped on purpose, so its units are no error.
    if (!quiet && (core.flags & kModVolatile) == 0)
      log::error(kPgraphMapLog, "cannot map unit, module not found: {}[{}]", rel_path_text(core), unit.ordinal);
    return nullptr;
  }
  ModuleMapper& mapper = *found;
  if (mapper.units_unmappable) return nullptr;
  uint32_t n = unit.ordinal;
  if (!mapper.ordinals.empty()) {
    if (n >= mapper.ordinals.size()) {
      report_unit_mismatch(mapper, *unit.module,
                           fmt::format("unit ordinal {} outside the ordinal table of {} entries", n,
                                       mapper.ordinals.size()));
      return nullptr;
    }
    // From here `n` is a live ordinal; messages about the source go on using `unit.ordinal`.
    n = mapper.ordinals[n];
    if (n == kDeletedOrdinal) {
      if (!quiet) log::error(kPgraphMapLog, "cannot map unit, unit deleted: {}[{}]", rel_path_text(core), unit.ordinal);
      return nullptr;
    }
  }
  // The ordinal may come straight from the source graph, so it can lie beyond the live module's
  // units.
  StableBox<CodeUnit>* target = mapper.target->units.get(n);
  if (target == nullptr) {
    log::error(kPgraphMapLog, "Cannot map unit ordinal {} in module {}", n, rel_path_text(core));
    return nullptr;
  }
  return target->get();
}

// ---- spans ----

CoverageSpan* PGraphMap::map_span(CoverageSpan& span) {
  // Spans outside deduplication are identified by type and name. Bit 7 is cleared from the flags
  // because `merge_span_flags` requires it clear and a source span may carry it.
  if (!is_deduplicated_anonymous(span)) {
    if ((span.flags & kSpanRemoteCalls) != 0)
      log::trace(kPgraphMapLog, "Anonymous span {} with remote calls maps by name", span);
    return pgraph.get_span(span.typ, span.name, span.flags & ~uint64_t{0x80});
  }
  // Zero means not computed yet. The digest is stored on the span, so it is worked out once
  // however often the span is met.
  if (span.deps_digest == 0) {
    // Reached again while its own digest is being computed (spans can call each other in a
    // cycle): the span is taken by type and name, where its digest will also lead if new.
    if (digesting_.contains(&span)) return pgraph.get_span(span.typ, span.name, span.flags & ~uint64_t{0x80});
    ensure_digest(span);
  }
  return map_span_resolved(span);
}

// Needs a computed digest. The first span with a given digest claims a live span by name, and
// later ones with the same digest, whatever their names, lead to that same live span.
CoverageSpan* PGraphMap::map_span_resolved(CoverageSpan& span) {
  const u128 digest = span.deps_digest;
  if (CoverageSpan* const* found = pgraph.spans_by_digest.get(digest)) {
    log::trace(kPgraphMapLog, "Anonymous span {} maps to {} by its coverage hash {}", span, **found, digest_hex(digest));
    return *found;
  }
  CoverageSpan* live = pgraph.get_span(span.typ, span.name, span.flags & ~uint64_t{0x80});
  // Entered only after `get_span`, so the digest never points at a span that does not exist yet.
  pgraph.spans_by_digest.insert(digest, live);
  log::trace(kPgraphMapLog, "Anonymous span {} maps to new {} with coverage hash {}", span, *live, digest_hex(digest));
  return live;
}

u128 PGraphMap::ensure_digest(CoverageSpan& root) {
  // Post-order over the anonymous spans that `root` reaches through called spans: a span's
  // digest needs the live counterparts of the spans it calls, and an anonymous callee's
  // counterpart depends on its own digest. The explicit stack keeps long call chains off
  // the call stack; `digesting_` marks the spans on it, which breaks cycles.
  struct Frame {
    // `next` remembers where to go on after a callee has been finished, so the called spans of a
    // span on the stack must not change during the walk.
    CoverageSpan* span;
    AddrSet<CoverageSpan>::const_iterator next;
  };
  std::vector<Frame> stack;
  digesting_.insert(&root);
  stack.push_back({&root, root.collector.called_spans.cbegin()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    CoverageSpan* pending = nullptr;
    while (top.next != top.span->collector.called_spans.cend()) {
      CoverageSpan* callee = *top.next++;
      // Callees that map by name, have a digest already or are on the stack need no visit of their
      // own.
      if (is_deduplicated_anonymous(*callee) && callee->deps_digest == 0 && !digesting_.contains(callee)) {
        pending = callee;
        break;
      }
    }
    if (pending != nullptr) {
      digesting_.insert(pending);
      stack.push_back({pending, pending->collector.called_spans.cbegin()});  // `top` is not used after this
      continue;
    }
    CoverageSpan* done = top.span;
    // For A calling B calling C, digests are made in the order C, B, A, so `map_span` finds each
    // anonymous callee's digest ready and does not start another walk. If B also calls A, A is
    // still in `digesting_` and enters B's digest through its type and name.
    done->deps_digest = done->collector.hash([&](CodeUnit* u) { return map_unit(*u, false); },
                                             [&](SymbolCore* s) { return map_symbol(s); },
                                             [&](CoverageSpan* s) { return map_span(*s); });
    stack.pop_back();
    // Erased only after the digest is stored, so a span that calls itself is also taken by name.
    digesting_.erase(done);
  }
  return root.deps_digest;
}

void PGraphMap::sync_span(CoverageSpan& span) {
  if (!span.coverage_scope) {
    CoverageSpan* live = map_span(span);
    // Result and duration are replaced by those of the span synced last, while flags and coverage
    // are merged.
    live->result = span.result;
    live->elapsed = span.elapsed;
    live->flags = merge_span_flags(live->flags, span.flags & ~uint64_t{0x80});
    live->collector.take_from_mapped(*this, span.collector, false);
    return;
  }
  // Coverage gathered in a child process on behalf of a calling span goes to a "remote" span named
  // after that scope, so all children of one caller share it.
  const std::string_view scope = *span.coverage_scope;
  // Without coverage or a started process there is nothing to tell the caller, and no remote span
  // is created.
  if (span.collector.empty() && (span.flags & kSpanStartedProcess) == 0) return;
  CoverageSpan* remote = pgraph.get_span("remote", scope, 0);
  // A process the child started, and the engine may not follow, is its caller's.
  remote->flags |= span.flags & kSpanStartedProcess;
  remote->collector.take_from_mapped(*this, span.collector, false);
  remote->collector.has_deps = 1;
  // The scope is the caller's type and name joined by a colon. Splitting at the first one keeps
  // colons in the name: "a:b:c" gives type "a" and name "b:c". Without a colon the coverage is
  // kept but linked to no caller.
  const size_t colon = scope.find(':');
  if (colon == std::string_view::npos) return;
  CoverageSpan* caller = pgraph.get_span(scope.substr(0, colon), scope.substr(colon + 1), 0);
  caller->collector.add_called_span(remote);
  log::trace(kPgraphMapLog, "Remote span {} merged into {}, called by {}", span, *remote, *caller);
}

// ---- entry points ----

void PGraphMap::sync_modules(const std::vector<SourceModuleCore*>& modules) {
  std::vector<std::pair<SourceModuleCore*, SourceModuleCore*>> fresh;
  for (SourceModuleCore* source : modules) {
    if (SourceModuleCore* target = map_new_file_mod(*source)) {
      fresh.emplace_back(source, target);
    } else if (SourceModuleCore* mapped = mapped_module(*source); mapped != nullptr && mapped != source) {
      // A module mapped earlier can arrive again with more probe offsets; only these are taken, as
      // its symbols and contents were merged the first time.
      SourceModuleCore::take_probe_offsets(*mapped, *source);
    }
  }
  // Separate passes over the whole batch, because a module's imports and coverage can refer to
  // modules that come later in the list. Merging contents while mapping would miss those.
  for (auto [source, target] : fresh) sync_sym_map(source->inner->symtable, target->inner->symtable, source->inner->name);
  for (auto [source, target] : fresh) sync_module_contents(*source, *target);
}

void PGraphMap::sync_bin_imports(ModuleCore& core) {
  if (core.imported_mods.empty()) return;
  ModuleCore** live = find_in(&PGraphMap::bin_map, &core);
  // The module could not be loaded and was reported then.
  if (live == nullptr) return;
  for (ModuleCore* dep : core.imported_mods) {
    ModuleCore* mapped = map_dep(*dep, "bin_mod import");
    // Two source modules can map to one live module, which must not import itself.
    if (mapped != nullptr && mapped != *live) pgraph.add_import(**live, *mapped);
  }
}

void PGraphMap::sync_pgraph(CorePGraph& graph) {
  for (auto it = graph.bin_modules.iter(); StableBox<ModuleCore>* m = it.next();)
    load_bin_module(**m, "baseline bin module");
  std::vector<SourceModuleCore*> modules;
  modules.reserve(graph.modules.len());
  for (auto it = graph.modules.iter(); StableBox<SourceModuleCore>* m = it.next();) modules.push_back(m->get());
  sync_modules(modules);
  // once the modules they import are mapped
  for (auto it = graph.bin_modules.iter(); StableBox<ModuleCore>* m = it.next();) sync_bin_imports(**m);
  for (auto it = graph.spans.iter().iter(); auto* entry = it.next();) sync_span(*entry->value);
  GlobalHits hits = std::move(graph.global_hits);
  // A moved-from container may hold anything, so it is cleared to leave the source graph without
  // hits that could be merged twice.
  graph.global_hits.clear();
  // Comes last because hits of modules the map does not know are skipped.
  pgraph.merge_global_hits(*this, std::move(hits));
}

void PGraphMap::sync_delta(PGraphDelta&& delta) {
  // Takes the contents over, so the delta's own spans are released when this returns, after they
  // have been merged.
  PGraphDelta d = std::move(delta);
  for (ModuleCore* m : d.bin_modules) load_bin_module(*m, "delta bin module");
  sync_modules(d.modules);
  for (ModuleCore* m : d.bin_modules) sync_bin_imports(*m);
  for (auto& [importer, imported] : d.module_deps) {
    // An importer that did not map has no live module to hang the imports on.
    ModuleCore* live_importer = map_dep(*importer, "module_deps importer");
    if (live_importer == nullptr) continue;
    for (ModuleCore* dep : imported) {
      ModuleCore* live_dep = nullptr;
      if (ModuleMapper* mapped = find_in(&PGraphMap::mappers, dep)) {
        live_dep = mapped->target->inner;
      } else if (ModuleCore** live = find_in(&PGraphMap::bin_map, dep)) {
        live_dep = *live;
      }
      if (live_dep == nullptr) {
        add_broken_mod(*dep, "module_deps dep");
      } else if (live_dep != live_importer) {
        pgraph.add_import(*live_importer, *live_dep);
      }
    }
  }
  // Both kinds of span need the modules above, since their units and symbols are translated
  // through the mappers.
  for (CoverageSpan* s : d.spans) sync_span(*s);
  for (auto& [key, s] : d.own_spans) sync_span(*s);
  pgraph.merge_global_hits(*this, std::move(d.global_hits));
}

void PGraphMap::add_fat_collector(FatDepsCollector&& bundle, graph_serde::DeserializeSession& session) {
  FatDepsCollector f = std::move(bundle);
  // Has to precede the spans, whose collectors refer to units of these modules.
  sync_modules(f.modules);
  // Every span decoded on the connection so far, by object number; `cached` creates no
  // entry, so the session's snapshot is untouched.
  const graph_serde::TypeKey key = graph_serde::type_key<CoverageSpan>();
  // Object numbers run upwards from 0 without gaps, so the first null ends the walk. The cast
  // holds because the key selects objects decoded as `CoverageSpan`.
  for (uint64_t id = 0; void* obj = session.cached(key, id); ++id) sync_span(*static_cast<CoverageSpan*>(obj));
}

}  // namespace vorn::pgraph
