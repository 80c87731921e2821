/*
 * Computes which modules and environments a set of coverage spans depends on, and clears decoded
 * bundles from a session. Two worklists feed each other: a visited module adds its imports and its
 * units' collectors, and a collector adds the modules it touches and the collectors of spans it
 * calls. The walk ends when both are empty, and the environments are then gathered from the
 * modules found.
 */
#include "pgraph/fat_deps_collector.h"

#include <utility>

#include "pgraph/pgraph.h"

namespace vorn::pgraph {

FatDepsCollector FatDepsCollector::build(const PGraph& graph, std::vector<CoverageSpan*> spans,
                                         const std::function<bool(const SourceModuleCore&)>& is_known,
                                         const SymbolModuleLookup& session) {
  AddrSet<CoverageSpan> seen_spans(spans.begin(), spans.end());
  std::vector<const DepsCollector*> collectors;
  collectors.reserve(spans.size());
  for (const CoverageSpan* s : spans) collectors.push_back(&s->collector);

  std::vector<SourceModuleCore*> module_stack;
  for (auto it = graph.core.modules.iter(); const StableBox<SourceModuleCore>* m = it.next();)
    if (!is_known(**m)) module_stack.push_back(m->get());

  AddrSet<SourceModuleCore> visited;
  FatDepsCollector out;
  while (!module_stack.empty() || !collectors.empty()) {
    while (!module_stack.empty()) {
      SourceModuleCore* m = module_stack.back();
      module_stack.pop_back();
      if (!visited.insert(m).second) continue;
      out.modules.push_back(m);
      for (ModuleCore* imported : m->inner->imported_mods) {
        // Imports are looked up in the graph by path; one the graph lacks, or one that is not a
        // source module, is not followed.
        std::optional<ModuleCoreRef> found = graph.find_module(imported->logical_path());
        if (found && found->is_source()) module_stack.push_back(found->as_source());
      }
      for (auto it = m->units.iter(); const StableBox<CodeUnit>* u = it.next();)
        if ((*u)->collector) collectors.push_back((*u)->collector->get());
    }
    // Draining the modules may add no collector; both lists are then empty and there is nothing to
    // pop.
    if (collectors.empty()) break;
    const DepsCollector* c = collectors.back();
    collectors.pop_back();
    for (CodeUnit* u : c->units) module_stack.push_back(u->module);
    for (CodeUnit* u : c->units_recursive) module_stack.push_back(u->module);
    for (const auto& [m, hits] : c->probe_hits_by_mod) module_stack.push_back(m);
    for (SymbolCore* s : c->symbols)
      if (SourceModuleCore* m = session.declaring_module(*s)) module_stack.push_back(m);
    for (SymbolCore* s : c->assigns)
      if (SourceModuleCore* m = session.declaring_module(*s)) module_stack.push_back(m);
    // Marking a span as it is queued stops call cycles. Called spans are only walked: the result's
    // spans stay the reported ones.
    for (CoverageSpan* s : c->called_spans)
      if (seen_spans.insert(s).second) collectors.push_back(&s->collector);
  }

  AddrSet<ModuleEnv> envs;
  for (SourceModuleCore* m : out.modules)
    if (m->inner->env != nullptr && envs.insert(m->inner->env).second) out.module_envs.push_back(m->inner->env);
  out.spans = std::move(spans);
  return out;
}

void FatDepsCollector::drop_from_session(graph_serde::DeserializeSession& session) {
  session.drop_cached<CoverageSpan>();
  // A source module's destructor also destroys its units and core, so modules go before those
  // types.
  session.drop_cached<SourceModuleCore>();
  // Binary modules (reached through imports) and units that no decoded module holds.
  session.drop_cached<ModuleCore>();
  session.drop_cached<CodeUnit>();
  session.drop_cached<ModuleEnv>();
}

}  // namespace vorn::pgraph
