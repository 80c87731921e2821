/*
 * Builds an empty graph and runs the passes over a whole one: counting lines of files not loaded,
 * removing duplicates from coverage, mapping units to parents and numbering everything for flat
 * access. The walks over child units and scopes keep their own stack, so deep nesting cannot
 * exhaust the call stack. The parent map and the flat lists hold raw pointers into the graph and
 * must not outlive it.
 */
#include "pgraph/core_pgraph.h"

#include <utility>

namespace vorn::pgraph {

CorePGraph CorePGraph::create(StableAlloc& arena, JobRef job) {
  return CorePGraph(StableVec<StableBox<ModuleEnv>>(arena), StableVec<StableBox<SourceModuleCore>>(arena),
                    SpanMap(arena), StableVec<StableBox<ModuleCore>>(arena), {}, GlobalHits{},
                    StableBox<JobRef>::create(arena, std::move(job)));
}

uint64_t CorePGraph::n_not_loaded_lines() const {
  uint64_t total = 0;
  for (const NotLoadedFile& f : not_loaded) total += f.lines;
  return total;
}

// Covers the collectors of units and of spans. A unit without a collector is skipped rather than
// given an empty one.
void CorePGraph::normalize_coverage() {
  std::unordered_set<uint32_t> seen;
  for (auto mods = modules.iter(); const StableBox<SourceModuleCore>* m = mods.next();) {
    for (auto it = (*m)->units.iter(); const StableBox<CodeUnit>* u = it.next();) {
      if ((*u)->collector) (**(*u)->collector).dedup(seen);
    }
  }
  for (auto it = spans.iter().iter(); auto* entry = it.next();) entry->value->collector.dedup(seen);
}

// Walks from one unit with a fresh visited set; build_unit_parent_map shares one set over all its
// walks instead.
void CorePGraph::add_unit_parents(UnitParentMap& map, CodeUnit* unit) {
  std::unordered_set<const CodeUnit*> visited;
  add_unit_parents(map, unit, visited);
}

void CorePGraph::add_unit_parents(UnitParentMap& map, CodeUnit* unit, std::unordered_set<const CodeUnit*>& visited) {
  // Each unit's children are entered once; the stack replaces recursion.
  std::vector<CodeUnit*> stack{unit};
  while (!stack.empty()) {
    CodeUnit* parent = stack.back();
    stack.pop_back();
    // Stops on cycles and on units reached twice.
    if (!visited.insert(parent).second) continue;
    // Pushed in reverse so that children are expanded in list order, as a recursive walk would.
    for (auto it = parent->child_units.rbegin(); it != parent->child_units.rend(); ++it) {
      // The last parent written wins. If a lists [b, c] and b lists [c], c is first entered under
      // a, then under b when b is expanded, and ends with b.
      map.insert_or_assign(*it, parent);
      stack.push_back(*it);
    }
  }
}

// Starts a walk at every unit, as nothing here tells which ones are roots. The shared set makes a
// walk from an already expanded unit end at once. A unit that no other lists as a child gets no
// entry.
UnitParentMap CorePGraph::build_unit_parent_map() const {
  UnitParentMap map;
  std::unordered_set<const CodeUnit*> visited;
  for (auto mods = modules.iter(); const StableBox<SourceModuleCore>* m = mods.next();) {
    for (auto it = (*m)->units.iter(); const StableBox<CodeUnit>* u = it.next();) add_unit_parents(map, u->get(), visited);
  }
  return map;
}

// `counter` and `out` carry on from the caller, so numbers continue from one module's scopes to
// the next.
void CorePGraph::flatten_scope_symbols(const ScopeCore& scope, uint32_t& counter, std::vector<SymbolCore*>& out) {
  // Depth first with an explicit stack: a scope's own symbols, then its children in order.
  std::vector<const ScopeCore*> stack{&scope};
  std::vector<const ScopeCore*> children;
  while (!stack.empty()) {
    const ScopeCore* s = stack.back();
    stack.pop_back();
    for (SymbolCore* sym : s->defs) {
      sym->flat_index = counter++;
      out.push_back(sym);
    }
    children.clear();
    for (const auto& child : s->own_children) children.push_back(&child.value);
    // Reversed so that the first child is popped next: for children [x, y], the whole subtree of x
    // is numbered before y.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// Writes the numbers into the graph's own objects, so calling it again after a change overwrites
// the earlier ones.
FlatGraph CorePGraph::flatten() {
  FlatGraph flat;
  flat.modules.reserve(modules.len());
  uint32_t unit_no = 0;
  for (auto mods = modules.iter(); StableBox<SourceModuleCore>* m = mods.next();) {
    SourceModuleCore* module = m->get();
    module->flat_index = static_cast<uint32_t>(flat.modules.size());
    flat.modules.push_back(module);
    for (auto it = module->units.iter(); StableBox<CodeUnit>* u = it.next();) {
      (*u)->flat_index = unit_no++;
      flat.units.push_back(u->get());
    }
  }
  // Modules and units are numbered from 0 and match their list positions, but symbols start at 1:
  // flat.symbols[0] has flat_index 1.
  uint32_t symbol_no = 1;
  for (SourceModuleCore* module : flat.modules) flatten_scope_symbols(module->inner->symtable, symbol_no, flat.symbols);
  return flat;
}

}  // namespace vorn::pgraph
