#include "pgraph/usage_index.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/log.h"

namespace vorn::pgraph {

namespace {
constexpr std::string_view kUsageIndexLog = "pgraph.usage";
}  // namespace

// Builds the index in the order the relations depend on each other: the endpoint
// heuristic reads the call counts and remote-span lists that the first passes fill.
class UsageIndexBuilder {
 public:
  explicit UsageIndexBuilder(CorePGraph& baseline) : baseline_(baseline) {}

  UsageIndex build() {
    FlatGraph flat = baseline_.flatten();
    idx_.modules = std::move(flat.modules);
    idx_.units = std::move(flat.units);
    idx_.symbols = std::move(flat.symbols);
    seen_.assign(idx_.units.size(), 0);

    for (SourceModuleCore* m : idx_.modules) {
      for (auto& box : m->units) add_unit(box.get());
    }
    for (auto& entry : baseline_.spans) add_span(entry.value.get());
    for (auto& entry : baseline_.spans) endpoint_heuristic(entry.value.get());
    for (SourceModuleCore* m : idx_.modules) add_scope_aliases(m->inner->symtable);
    for (SourceModuleCore* m : idx_.modules) {
      for (ModuleCore* imported : m->inner->imported_mods) idx_.importers[imported].push_back(m);
    }
    for (auto& box : baseline_.bin_modules) {
      ModuleCore* b = box.get();
      for (ModuleCore* imported : b->imported_mods) idx_.bin_importers[imported].push_back(b);
    }
    return std::move(idx_);
  }

 private:
  void add_unit(CodeUnit* u) {
    if (u->collector) {
      const DepsCollector& c = **u->collector;
      for (CodeUnit* x : c.units) {
        idx_.unit_users[x].push_back(u);
        ++call_counts_[x];
        idx_.load_time_units.insert(x);
      }
      for (CodeUnit* x : c.units_recursive) add_recursive_unit(idx_.unit_users, u, x);
      for (SymbolCore* s : c.symbols) idx_.symbol_readers[s].push_back(u);
    }
    if ((u->flags & kUnitFunction) == 0) idx_.load_time_units.insert(u);
    for (CodeUnit* d : u->static_deps) idx_.unit_users[d].push_back(u);
    for (SymbolCore* s : u->uses) {
      const bool line_read = std::find(u->line_reads.begin(), u->line_reads.end(), s) != u->line_reads.end();
      (line_read ? idx_.symbol_line_readers : idx_.symbol_readers)[s].push_back(u);
    }
    for (SymbolCore* s : u->assigns) idx_.symbol_writers[s].push_back(u);
    for (uint64_t k : u->attr_names) idx_.attr_readers[k].push_back(u);
    for (SymbolCore* s : u->uncalled_refs) idx_.uncalled_ref_users[s].push_back(u);
  }

  void add_span(CoverageSpan* p) {
    const bool remote = p->typ == "remote";
    const DepsCollector& c = p->collector;
    for (CodeUnit* x : c.units) {
      idx_.unit_spans[x].push_back(p);
      if (remote) idx_.unit_remote_spans[x].push_back(p);
    }
    for (CodeUnit* x : c.units_recursive) add_recursive_unit(idx_.unit_spans, p, x);
    for (SymbolCore* s : c.symbols) idx_.symbol_span_readers[s].push_back(p);
    for (CoverageSpan* q : c.called_spans) idx_.span_callers[q].push_back(p);
    if (p->typ == "test" || p->typ == "fixture") {
      for (CodeUnit* x : c.units)
        if (UsageIndex::writes_state(*x)) idx_.span_state_writers[p].push_back(x);
    }
  }

  // A remote request that calls a method of a class built only a few times at load time
  // (and never inside a request) most likely reaches an object that load-time code built:
  // the code that constructs the class then affects the request.
  void endpoint_heuristic(CoverageSpan* p) {
    if (p->typ != "remote" || p->collector.units.empty()) return;
    for (CodeUnit* x : p->collector.units) {
      if (!x->parent_class) continue;
      CodeUnit* k = *x->parent_class;
      const uint64_t calls_at_load = count_of(x);
      const uint64_t ctors_at_load = count_of(k);
      const uint64_t ctors_in_endpoints = UsageIndex::get(idx_.unit_remote_spans, k).size();
      if (ctors_at_load == 0) continue;
      if (ctors_at_load <= 3 && ctors_in_endpoints == 0 && calls_at_load <= 1) {
        for (CodeUnit* w : UsageIndex::get(idx_.unit_users, k)) idx_.unit_endpoint_spans[w].push_back(p);
      } else {
        log::debug(kUsageIndexLog,
                   "{}: Method called in endpoint but doesnt appear like an endpoint method, "
                   "calls=load:{} ctors=load:{},endpoint:{} span={}",
                   x->display(), calls_at_load, ctors_at_load, ctors_in_endpoints, p->name);
      }
    }
  }

  void add_scope_aliases(const ScopeCore& scope) {
    for (SymbolCore* s : scope.defs) {
      for (SymbolCore* t : s->alias_targets()) idx_.symbol_aliases[t].push_back(s);
    }
    for (auto& child : scope.own_children) add_scope_aliases(child.value);
  }

  // `owner` uses `x` and everything nested in it. Each unit of the subtree is entered once
  // per call, so a child list that loops back (corrupt data) or a unit nested under several
  // parents costs no more than the subtree's size; the walk keeps its own stack.
  template <class Owner>
  void add_recursive_unit(UsageMap<CodeUnit, Owner>& map, Owner* owner, CodeUnit* x) {
    if (++epoch_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      epoch_ = 1;
    }
    stray_seen_.clear();
    pending_.clear();
    pending_.push_back(x);
    while (!pending_.empty()) {
      CodeUnit* u = pending_.back();
      pending_.pop_back();
      if (!first_visit(u)) continue;
      map[u].push_back(owner);
      for (auto it = u->child_units.rbegin(); it != u->child_units.rend(); ++it) pending_.push_back(*it);
    }
  }

  // Flattened units are marked in a stamp array; a unit that is in no module's list (only
  // in corrupt data) in a set.
  bool first_visit(const CodeUnit* u) {
    if (u->flat_index < idx_.units.size() && idx_.units[u->flat_index] == u) {
      if (seen_[u->flat_index] == epoch_) return false;
      seen_[u->flat_index] = epoch_;
      return true;
    }
    return stray_seen_.insert(u).second;
  }

  uint64_t count_of(const CodeUnit* u) const {
    auto it = call_counts_.find(u);
    return it == call_counts_.end() ? 0 : it->second;
  }

  CorePGraph& baseline_;
  UsageIndex idx_;
  std::unordered_map<const CodeUnit*, uint64_t, AddrFoldHash> call_counts_;
  std::vector<uint32_t> seen_;
  uint32_t epoch_ = 0;
  std::unordered_set<const CodeUnit*, AddrFoldHash> stray_seen_;
  std::vector<CodeUnit*> pending_;
};

UsageIndex UsageIndex::create(CorePGraph& baseline) { return UsageIndexBuilder(baseline).build(); }

std::vector<CodeUnit*> UsageIndex::attr_name_readers(std::string_view name) const {
  std::vector<CodeUnit*> out;
  for (uint64_t key : {attr_name_key(name), kAnyAttrKey}) {
    auto it = attr_readers.find(key);
    if (it != attr_readers.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

bool UsageIndex::writes_state(const CodeUnit& unit) {
  if ((unit.flags & kUnitFunction) == 0) return false;
  for (const SymbolCore* s : unit.assigns)
    if ((s->flags & kSymbolState) != 0) return true;
  return false;
}

}  // namespace vorn::pgraph
