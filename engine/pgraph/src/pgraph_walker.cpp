#include "pgraph/pgraph_walker.h"

#include <algorithm>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "pgraph/display_stack.h"

namespace vorn::pgraph {

namespace {
// A fixture span's scope bits for function scope (one test's): `run::FixtureScope::Function`.
constexpr uint64_t kFunctionFixtureScope = 16;
}  // namespace

namespace {
constexpr std::string_view kPgraphWalkerLog = "pgraph.walk";

// SpanResult values whose recorded outcome may be reused: OK, SKIPPED_IN_CODE, XPASS,
// XFAIL, SKIPPED_BY_CONFIG, OK_FLAKY, SKIPPED_REDUNDANT.
constexpr uint32_t kReusableResults = 0xdd2;
}  // namespace

void ExplainStack::push(ExplainEntry entry) {
  check(!borrowed_, "already borrowed: explanation stack");
  entries_.push_back(entry);
}

void ExplainStack::pop() {
  check(!borrowed_, "already borrowed: explanation stack");
  check(!entries_.empty(), "index out of bounds");
  entries_.pop_back();
}

ExplainStack::Borrow::Borrow(const ExplainStack& s) : s_(s) {
  check(!s_.borrowed_, "already borrowed: explanation stack");
  s_.borrowed_ = true;
}

ExplainStack::Borrow::~Borrow() { s_.borrowed_ = false; }

// Brackets one affected-walk call. A top-level call that finds the current stamp used by a
// used walk starts a new walk first: otherwise every unit and symbol the used walk reached
// would count as already affected, and the tests behind them would be missed.
class PGraphWalker::AffectedScope {
 public:
  explicit AffectedScope(PGraphWalker& w) : w_(w) {
    if (w_.affected_depth_ == 0 && w_.used_walk_in_stamp_) w_.reset_visits();
    ++w_.affected_depth_;
  }
  ~AffectedScope() { --w_.affected_depth_; }
  AffectedScope(const AffectedScope&) = delete;
  AffectedScope& operator=(const AffectedScope&) = delete;

 private:
  PGraphWalker& w_;
};

PGraphWalker::PGraphWalker(BaselineReport report, size_t n_units)
    : unit_stamps(n_units, 0), report(std::move(report)) {}

PGraphWalker PGraphWalker::create(BaselineReport report, size_t n_units) {
  return PGraphWalker(std::move(report), n_units);
}

void PGraphWalker::init_results(const CorePGraph& baseline) {
  for (const auto& entry : baseline.spans) {
    CoverageSpan* span = entry.value.get();
    const uint32_t result = static_cast<uint8_t>(span->result) & 0x1f;
    if (((kReusableResults >> result) & 1) != 0 || UsageFlags::from_span_type(span->typ).out_of_process()) {
      reusable_spans.insert(span);
    }
  }
}

void PGraphWalker::reset_visits() {
  ++stamp;
  affected_spans.clear();
  line_read_units_.clear();
  used_walk_in_stamp_ = false;
}

const AddrSet<const ModuleCore>& PGraphWalker::import_reach(const ModuleCore& module) {
  auto [it, fresh] = import_reach_.try_emplace(&module);
  if (!fresh) return it->second;
  AddrSet<const ModuleCore>& reach = it->second;
  std::vector<const ModuleCore*> todo{&module};
  reach.insert(&module);
  while (!todo.empty()) {
    const ModuleCore* m = todo.back();
    todo.pop_back();
    for (const ModuleCore* imported : m->imported_mods)
      if (reach.insert(imported).second) todo.push_back(imported);
  }
  return reach;
}

uint32_t& PGraphWalker::unit_stamp(const CodeUnit& unit) {
  check(unit.flat_index < unit_stamps.size(), "index out of bounds");
  return unit_stamps[unit.flat_index];
}

bool PGraphWalker::visit_symbol(const SymbolCore& symbol) {
  uint32_t* slot;
  if (symbol.flat_index == 0) {
    slot = &unnumbered_symbol_stamps_[&symbol];
  } else {
    if (symbol.flat_index >= symbol_stamps.size()) symbol_stamps.resize(size_t{symbol.flat_index} + 1, 0);
    slot = &symbol_stamps[symbol.flat_index];
  }
  if (*slot == stamp) return false;
  *slot = stamp;
  return true;
}

// ---- the walks' own stack ----

// One walk, from one public call to the end of everything it reaches. A step is a call of
// the recursive definition (an object to walk) or the post-order work of one (report a test
// span, drop an explanation entry). Running a call does the object's own work at once and
// pushes what follows it: its post-order step first, then its callees in reverse, so that
// the callees run in order and each one's whole walk ends before the next begins.
class PGraphWalker::Walk {
 public:
  Walk(PGraphWalker& w, const UsageIndex& index) : w_(w), index_(index) {}
  Walk(PGraphWalker& w, const UsageIndex& index, PGraphWalkHandler& handler, const PGraphMap& map)
      : w_(w), index_(index), handler_(&handler), map_(&map) {}

  enum class Op : uint8_t {
    kSpanUsed,
    kCollectorUsed,
    kUnitUsed,
    kUnitUsedRecursive,
    kSymbolUsed,
    kUnitAffected,
    kUnitLineRead,
    kSpanAffected,
    kSymbolAffected,
    kBinModAffected,
    kSpanDone,  // after a span's callers: report it if it is a test, drop its entry
    kPopEntry,  // after a unit's, symbol's or binary module's callees: drop its entry
  };

  void run(Op op, const void* object) {
    steps_.push_back({op, false, object});
    while (!steps_.empty()) {
      const Step step = steps_.back();
      steps_.pop_back();
      execute(step);
    }
  }

 private:
  struct Step {
    Op op;
    bool reusable;  // kSpanDone: the span was still reusable when reached
    const void* object;
    bool from_writer = false;  // reached from a state-writing function a span ran
  };

  // Callees of the step being run, in call order; they are reached the way it was.
  void call(Op op, const void* object) { calls_.push_back({op, false, object, from_writer_}); }
  void call_writer(const CodeUnit& writer) { calls_.push_back({Op::kUnitAffected, false, &writer, true}); }
  // Schedules the post-order step (if any), then the collected callees.
  void push_calls(std::optional<Step> after = std::nullopt) {
    if (after) steps_.push_back(*after);
    steps_.insert(steps_.end(), calls_.rbegin(), calls_.rend());
    calls_.clear();
  }

  void execute(const Step& step) {
    from_writer_ = step.from_writer;
    switch (step.op) {
      case Op::kSpanUsed: span_used(*static_cast<const CoverageSpan*>(step.object)); break;
      case Op::kCollectorUsed: collector_used(*static_cast<const DepsCollector*>(step.object)); break;
      case Op::kUnitUsed: unit_used(*static_cast<const CodeUnit*>(step.object)); break;
      case Op::kUnitUsedRecursive: unit_used_recursive(*static_cast<const CodeUnit*>(step.object)); break;
      case Op::kSymbolUsed: symbol_used(*static_cast<const SymbolCore*>(step.object)); break;
      case Op::kUnitAffected: unit_affected(*static_cast<const CodeUnit*>(step.object)); break;
      case Op::kUnitLineRead: unit_line_read(*static_cast<const CodeUnit*>(step.object)); break;
      case Op::kSpanAffected: span_affected(*static_cast<const CoverageSpan*>(step.object)); break;
      case Op::kSymbolAffected: symbol_affected(*static_cast<const SymbolCore*>(step.object)); break;
      case Op::kBinModAffected: bin_mod_affected(*static_cast<const ModuleCore*>(step.object)); break;
      case Op::kSpanDone: span_done(*static_cast<const CoverageSpan*>(step.object), step.reusable); break;
      case Op::kPopEntry: w_.stack.pop(); break;
    }
  }

  // ---- used walk ----

  void span_used(const CoverageSpan& span) {
    uint32_t& st = w_.span_stamps[&span];
    if (st == w_.stamp) return;
    st = w_.stamp;
    for (CoverageSpan* called : span.collector.called_spans) call(Op::kSpanUsed, called);
    call(Op::kCollectorUsed, &span.collector);
    push_calls();
  }

  void collector_used(const DepsCollector& collector) {
    for (CodeUnit* u : collector.units) call(Op::kUnitUsed, u);
    for (CodeUnit* u : collector.units_recursive) call(Op::kUnitUsedRecursive, u);
    for (SymbolCore* s : collector.symbols) call(Op::kSymbolUsed, s);
    push_calls();
  }

  // mark_unit_used: false, with nothing done, for a unit visited in this walk.
  bool unit_used(const CodeUnit& unit) {
    uint32_t& st = w_.unit_stamp(unit);
    if (st == w_.stamp) return false;
    st = w_.stamp;
    w_.touched_modules.insert(unit.module);
    for (SymbolCore* s : unit.uses) call(Op::kSymbolUsed, s);
    for (CodeUnit* d : unit.static_deps) call(Op::kUnitUsed, d);
    if (unit.collector) call(Op::kCollectorUsed, unit.collector->get());
    push_calls();
    return true;
  }

  // The children follow only a unit newly visited, after the unit's own walk.
  void unit_used_recursive(const CodeUnit& unit) {
    if (w_.unit_stamp(unit) == w_.stamp) return;
    for (CodeUnit* child : unit.child_units) call(Op::kUnitUsedRecursive, child);
    push_calls();
    unit_used(unit);
  }

  void symbol_used(const SymbolCore& symbol) {
    if (!w_.visit_symbol(symbol)) return;
    // The code that assigns a symbol must run for its readers to see it.
    for (CodeUnit* wr : UsageIndex::get(index_.symbol_writers, &symbol)) call(Op::kUnitUsed, wr);
    for (SymbolCore* t : symbol.alias_targets()) call(Op::kSymbolUsed, t);
    push_calls();
  }

  // ---- affected walk ----

  void unit_affected(const CodeUnit& unit) {
    uint32_t& st = w_.unit_stamp(unit);
    if (st == w_.stamp) return;
    st = w_.stamp;
    w_.touched_modules.insert(unit.module);
    // Module-level statements and class bodies run when their module is imported; a function
    // unit did too when it holds a record of its own (only a `def` running at import, its
    // decorators and defaults, records into its unit). A function called at import is
    // reached through the statement that called it.
    if ((unit.flags & kUnitFunction) == 0 || unit.collector) w_.import_modules.insert(unit.module);
    w_.stack.push(ExplainUnit{&unit});
    for (CodeUnit* user : UsageIndex::get(index_.unit_users, &unit)) call(Op::kUnitAffected, user);
    for (CoverageSpan* p : UsageIndex::get(index_.unit_spans, &unit)) call(Op::kSpanAffected, p);
    for (CoverageSpan* p : UsageIndex::get(index_.unit_endpoint_spans, &unit)) call(Op::kSpanAffected, p);
    // A module outside the project that imported this one reads it with code no probe sees
    // (`pkg.ZERO` in a test helper): it stands for every reader it has.
    if (unit.module != nullptr)
      for (ModuleCore* reader : UsageIndex::get(index_.bin_importers, unit.module->inner))
        call(Op::kBinModAffected, reader);
    // A load-time unit's references to functions reach the remote requests that call them.
    if (index_.load_time_units.contains(&unit)) {
      for (SymbolCore* s : unit.uncalled_refs) {
        for (CodeUnit* wr : UsageIndex::get(index_.symbol_writers, s)) {
          if ((wr->flags & kUnitFunction) == 0) continue;
          for (CoverageSpan* p : UsageIndex::get(index_.unit_remote_spans, wr)) call(Op::kSpanAffected, p);
        }
      }
    }
    assigns_affected(unit);
    if ((unit.flags & (kUnitClass | kUnitFunction)) == 0) {
      // A class-body statement changes class-level data, read through self, cls, instances
      // and subclasses, which no static use names. When only code naming the attribute can
      // read it, its readers are that code; otherwise (a decorator, a metaclass, a base
      // outside the project) the change is one of the whole class body.
      for (SymbolCore* s : unit.assigns) {
        const CodeUnit* cls = class_assigning(unit, *s);
        if (cls == nullptr) continue;
        if ((s->flags & kSymbolReadByName) == 0) call(Op::kUnitAffected, cls);
        else attr_affected(*cls, *s);
      }
    }
    if ((unit.flags & kUnitClass) != 0) {
      // Class-level data is read through self, cls and instances, which no static use
      // names: each method of the class and each reader of the class's name may see the
      // change (walked after the readers by name, whose explanation says more).
      for (CodeUnit* child : unit.child_units) call(Op::kUnitAffected, child);
      for (const auto& box : unit.module->units)
        if (box->parent_class == &unit) call(Op::kUnitAffected, box.get());
      if (const SymbolCore* cls = class_symbol(unit)) call(Op::kSymbolAffected, cls);
      // Code handing the class on uncalled (`registry = {"c": C}`, `report(C, node)`) lets
      // others build it, which runs no code of the class's own when it has no constructor.
      for (const CodeUnit* holder : class_holders(unit)) call(Op::kUnitAffected, holder);
    }
    push_calls(Step{Op::kPopEntry, false, nullptr});
  }

  void assigns_affected(const CodeUnit& unit) {
    for (SymbolCore* s : unit.assigns) {
      // A from-import statement's import bindings change only through the alias diff.
      if ((unit.flags & kUnitFromImport) != 0 && s->is_alias()) continue;
      call(Op::kSymbolAffected, s);
    }
    if (unit.collector) {
      for (SymbolCore* s : (*unit.collector)->assigns) call(Op::kSymbolAffected, s);
    }
  }

  // A function reading a changed value only on lines whose probes record the read: the spans
  // that took such a line recorded the value and are reached through it. Everything else the
  // function's change reaches still is: what it may write, the code that ran it at import, and
  // the spans whose records predate such probes (or come from a process that could not place
  // them), which stand for every value of the units they ran.
  void unit_line_read(const CodeUnit& unit) {
    if (w_.unit_stamp(unit) == w_.stamp) return;
    if (!w_.line_read_units_.insert(&unit).second) return;
    w_.stack.push(ExplainUnit{&unit});
    for (CodeUnit* user : UsageIndex::get(index_.unit_users, &unit)) call(Op::kUnitAffected, user);
    for (CoverageSpan* p : UsageIndex::get(index_.unit_spans, &unit))
      if ((p->flags & kSpanLineReads) == 0) call(Op::kSpanAffected, p);
    for (CoverageSpan* p : UsageIndex::get(index_.unit_endpoint_spans, &unit)) call(Op::kSpanAffected, p);
    assigns_affected(unit);
    push_calls(Step{Op::kPopEntry, false, nullptr});
  }

  // A class-level name that only code naming the attribute reads: the tests the whole class
  // body reaches (its methods, the readers of its name) that also ran code naming the
  // attribute, reading a whole namespace or a computed attribute, or handing the class on.
  // Each side is walked apart, reporting nothing; the tests on both are this walk's, in name
  // order (the walk's order is fixed).
  void attr_affected(const CodeUnit& cls, const SymbolCore& attr) {
    // Each side is a walk of its own, which may reach a class-level name again (a class body
    // whose names read each other): the chain bounds the nesting.
    constexpr size_t kMaxAttrNesting = 8;
    PGraphWalker::AttrChain& chain = w_.attr_chain();
    const std::pair<const CodeUnit*, const SymbolCore*> key{&cls, &attr};
    if (chain.size() >= kMaxAttrNesting || std::find(chain.begin(), chain.end(), key) != chain.end()) {
      call(Op::kUnitAffected, &cls);
      return;
    }
    chain.push_back(key);
    struct Pop {
      PGraphWalker::AttrChain& chain;
      ~Pop() { chain.pop_back(); }
    } pop{chain};
    std::vector<const CodeUnit*> readers = class_holders(cls);
    for (CodeUnit* r : index_.attr_name_readers(attr.name)) readers.push_back(r);
    const CodeUnit* whole_from[] = {&cls};
    const AddrSet<const CoverageSpan> whole = reached_tests(whole_from, true);
    const AddrSet<const CoverageSpan> named = reached_tests(readers, false);
    std::vector<const CoverageSpan*> both;
    for (const CoverageSpan* t : whole)
      if (named.contains(t)) both.push_back(t);
    std::sort(both.begin(), both.end(), [](const CoverageSpan* a, const CoverageSpan* b) { return a->name < b->name; });
    for (const CoverageSpan* t : both) call(Op::kSpanAffected, t);
  }

  // The test spans the affected walk reaches from `from`, on a walker of its own. With
  // `keep_modules` the modules it touched and whose import-time code it reached are this
  // walk's too.
  AddrSet<const CoverageSpan> reached_tests(std::span<const CodeUnit* const> from, bool keep_modules) {
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    PGraphWalker sub = PGraphWalker::create(BaselineReport::create(*arena, *w_.report.job), w_.unit_stamps.size());
    sub.quiet_ = true;
    sub.attr_chain_ = &w_.attr_chain();
    for (const CodeUnit* u : from) sub.mark_unit_affected(*handler_, *map_, index_, *u);
    if (keep_modules) {
      w_.import_modules.insert(sub.import_modules.begin(), sub.import_modules.end());
      w_.touched_modules.insert(sub.touched_modules.begin(), sub.touched_modules.end());
    }
    AddrSet<const CoverageSpan> tests;
    for (const CoverageSpan* p : sub.affected_spans)
      if (p->typ == "test") tests.insert(p);
    return tests;
  }

  // The units referring to the class without calling it: to the name its statement binds
  // (or the symbol of its scope).
  std::vector<const CodeUnit*> class_holders(const CodeUnit& cls) const {
    std::vector<const CodeUnit*> out;
    auto add = [&](const SymbolCore* s) {
      for (CodeUnit* u : UsageIndex::get(index_.uncalled_ref_users, s)) out.push_back(u);
    };
    for (const SymbolCore* s : cls.assigns) add(s);
    if (const SymbolCore* c = class_symbol(cls); c != nullptr && !cls.assigns.contains(const_cast<SymbolCore*>(c))) add(c);
    return out;
  }

  // The class statement of the class scope `symbol` belongs to, in the unit's module; none
  // for a symbol of the module scope or of a function's.
  const CodeUnit* class_assigning(const CodeUnit& unit, const SymbolCore& symbol) const {
    std::vector<const ScopeCore*> scopes = {&unit.module->inner->symtable};
    while (!scopes.empty()) {
      const ScopeCore* sc = scopes.back();
      scopes.pop_back();
      for (const auto& child : sc->own_children) {
        SymbolCore* const* own = child.value.defs.get(symbol.name);
        if (own != nullptr && *own == &symbol) {
          SymbolCore* const* binder = sc->defs.get(child.key);
          if (binder == nullptr) return nullptr;
          for (CodeUnit* wr : UsageIndex::get(index_.symbol_writers, *binder))
            if ((wr->flags & kUnitClass) != 0 && wr->module == unit.module) return wr;
          return nullptr;
        }
        scopes.push_back(&child.value);
      }
    }
    return nullptr;
  }

  // The symbol a class statement binds, found as the scope holding what the class body
  // assigns; none when the body assigns nothing.
  static const SymbolCore* class_symbol(const CodeUnit& body) {
    if (body.assigns.is_empty()) return nullptr;
    std::vector<const ScopeCore*> scopes = {&body.module->inner->symtable};
    while (!scopes.empty()) {
      const ScopeCore* sc = scopes.back();
      scopes.pop_back();
      for (const auto& child : sc->own_children) {
        bool holds = false;
        for (const SymbolCore* d : child.value.defs)
          if (!holds && body.assigns.contains(const_cast<SymbolCore*>(d))) holds = true;
        if (holds) {
          SymbolCore* const* found = sc->defs.get(child.key);
          return found != nullptr ? *found : nullptr;
        }
        scopes.push_back(&child.value);
      }
    }
    return nullptr;
  }

  // A span reached by a change that also ran functions writing state (a cache it filled on
  // first use): what those functions computed then may have changed, and the tests after it
  // read it from the state without running that code. A writer whose module imports (or is)
  // the module of a unit on the chain may have run that unit in its call: it is affected, and
  // through what it assigns every reader of the state. Not again from the spans a writer
  // reaches: every test sharing one cache would otherwise pull in every other cache those
  // tests fill.
  void span_affected(const CoverageSpan& span) {
    const bool first = w_.affected_spans.insert(&span).second;
    std::vector<const CodeUnit*> writers;
    std::vector<const CoverageSpan*> sharing;  // wider fixtures whose instances the span's writers filled
    if (!from_writer_) {
      for (const CodeUnit* wr : UsageIndex::get(index_.span_state_writers, &span)) {
        if (w_.unit_stamp(*wr) == w_.stamp || !may_have_run_chain(*wr)) continue;
        if (const CodeUnit* cls = instance_cache_class(*wr); cls != nullptr && !built_at_import(*cls))
          fixtures_sharing(span, *cls, sharing);
        else
          writers.push_back(wr);
      }
    }
    if (!first) {
      // Reached before, from a writer or along another chain: only its writers are new.
      if (writers.empty() && sharing.empty()) return;
      w_.stack.push(ExplainSpan{&span});
      for (const CodeUnit* wr : writers) call_writer(*wr);
      for (const CoverageSpan* f : sharing) call(Op::kSpanAffected, f);
      push_calls(Step{Op::kPopEntry, false, nullptr});
      return;
    }
    const bool was_reusable = w_.reusable_spans.erase(const_cast<CoverageSpan*>(&span)) != 0;
    w_.stack.push(ExplainSpan{&span});
    for (CoverageSpan* caller : UsageIndex::get(index_.span_callers, &span)) call(Op::kSpanAffected, caller);
    for (const CodeUnit* wr : writers) call_writer(*wr);
    for (const CoverageSpan* f : sharing) call(Op::kSpanAffected, f);
    push_calls(Step{Op::kSpanDone, was_reusable, &span});
  }

  // The class of a writer whose only state is what a `cached_property` keeps on an instance;
  // none for any other writer (or a graph without that mark).
  static const CodeUnit* instance_cache_class(const CodeUnit& writer) {
    bool any = false;
    for (const SymbolCore* s : writer.assigns) {
      if ((s->flags & kSymbolState) == 0) continue;
      if ((s->flags & kSymbolInstanceCache) == 0) return nullptr;
      any = true;
    }
    return any && writer.parent_class ? *writer.parent_class : nullptr;
  }

  // A value cached on an instance lives as long as the instance: another test reads it only
  // through an object built at import or handed out by a fixture wider than one test. Whether
  // an instance of `cls` (or of a class naming it, a subclass) may be built at import: its
  // constructor ran while a module loaded; a class without a constructor of its own shows no
  // construction, so it may.
  bool built_at_import(const CodeUnit& cls) {
    auto [it, fresh] = w_.built_at_import_.try_emplace(&cls, true);
    if (!fresh) return it->second;
    bool own_ctor = false;
    for (const auto& box : cls.module->units)
      if ((box->flags & kUnitConstructor) != 0 && box->parent_class == &cls) own_ctor = true;
    if (!own_ctor) return true;
    const std::vector<const SymbolCore*> names = class_names(cls);
    bool built = false;
    for (const CodeUnit* u : index_.load_time_units)
      if (!built && constructs(*u, cls, names)) built = true;
    return it->second = built;
  }

  // The names a class statement binds: its own symbol and the import bindings standing for it.
  std::vector<const SymbolCore*> class_names(const CodeUnit& cls) const {
    std::vector<const SymbolCore*> names;
    if (const SymbolCore* c = class_symbol(cls)) {
      names.push_back(c);
      for (const SymbolCore* a : UsageIndex::get(index_.symbol_aliases, c)) names.push_back(a);
    }
    return names;
  }

  // Whether `unit` is the constructor of `cls` or of a class naming it (`names`: a subclass).
  static bool constructs(const CodeUnit& unit, const CodeUnit& cls, const std::vector<const SymbolCore*>& names) {
    if ((unit.flags & kUnitConstructor) == 0 || !unit.parent_class) return false;
    const CodeUnit* k = *unit.parent_class;
    if (k == &cls) return true;
    for (const SymbolCore* n : names)
      if (k->uses.contains(const_cast<SymbolCore*>(n))) return true;
    return false;
  }

  // The fixtures wider than one test that `span` used (through the fixtures it used) and that
  // built `cls` (or might have): their objects, with what the span cached on them, are shared
  // by the tests using those fixtures.
  void fixtures_sharing(const CoverageSpan& span, const CodeUnit& cls, std::vector<const CoverageSpan*>& out) const {
    const std::vector<const SymbolCore*> names = class_names(cls);
    std::vector<const CoverageSpan*> todo{&span};
    AddrSet<const CoverageSpan> seen{&span};
    while (!todo.empty()) {
      const CoverageSpan* s = todo.back();
      todo.pop_back();
      for (const CoverageSpan* f : s->collector.called_spans) {
        if (f->typ != "fixture" || !seen.insert(f).second) continue;
        todo.push_back(f);
        const uint64_t scope = f->flags & kSpanFixtureScopeMask;
        if (scope == kFunctionFixtureScope || !builds(*f, cls, names)) continue;
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
      }
    }
  }

  static bool builds(const CoverageSpan& fixture, const CodeUnit& cls, const std::vector<const SymbolCore*>& names) {
    for (const CodeUnit* u : fixture.collector.units)
      if (u == &cls || constructs(*u, cls, names)) return true;
    return false;
  }

  // Whether the writer's module is, or imports, the module of a unit on the chain; a chain
  // without a unit (a changed binding, a binary module) may have run anything.
  bool may_have_run_chain(const CodeUnit& writer) {
    const AddrSet<const ModuleCore>* reach = nullptr;
    bool any_unit = false;
    ExplainStack::Borrow chain(w_.stack);
    for (const ExplainEntry& e : chain.entries()) {
      const auto* u = std::get_if<ExplainUnit>(&e);
      if (u == nullptr) continue;
      any_unit = true;
      if (reach == nullptr) reach = &w_.import_reach(*writer.module->inner);
      if (reach->contains(u->unit->module->inner)) return true;
    }
    return !any_unit;
  }

  void span_done(const CoverageSpan& span, bool was_reusable) {
    if (span.typ == "test" && !w_.quiet_) {
      std::string reason = DisplayStack(w_, *map_).to_string();
      handler_->mark_required(span.name, *w_.report.job, std::move(reason), was_reusable);
    }
    w_.stack.pop();
  }

  void symbol_affected(const SymbolCore& symbol) {
    if (!w_.visit_symbol(symbol)) return;
    const std::span<CodeUnit* const> writers = UsageIndex::get(index_.symbol_writers, &symbol);
    std::string_view module_name = "<unknown>";
    if (writers.empty()) {
      log::debug(kPgraphWalkerLog, "Cannot find symbol writer module for symbol {}, might be a module symbol", symbol.name);
    } else {
      module_name = writers.front()->module->inner->name;
    }
    log::trace(kPgraphWalkerLog, "Symbol marked: {}.{}", module_name, symbol.name);
    w_.stack.push(ExplainSymbol{&symbol});
    for (CodeUnit* reader : UsageIndex::get(index_.symbol_readers, &symbol)) call(Op::kUnitAffected, reader);
    for (CodeUnit* reader : UsageIndex::get(index_.symbol_line_readers, &symbol)) call(Op::kUnitLineRead, reader);
    for (CoverageSpan* reader : UsageIndex::get(index_.symbol_span_readers, &symbol)) call(Op::kSpanAffected, reader);
    for (SymbolCore* alias : UsageIndex::get(index_.symbol_aliases, &symbol)) call(Op::kSymbolAffected, alias);
    // Class-level state (`cls._registry = …`, a `cached_property`) is read through instances
    // and `cls`: by the code naming the attribute.
    if ((symbol.flags & kSymbolState) != 0 && !writers.empty() && !module_level(symbol, *writers.front())) {
      // A private name (`cls.__count`) is mangled with its class's name: only the class's own
      // code spells it.
      const bool is_private = symbol.name.starts_with("__") && !symbol.name.ends_with("__");
      const CodeUnit* owner = nullptr;
      for (const CodeUnit* wr : writers)
        if (owner == nullptr) owner = (wr->flags & kUnitClass) != 0 ? wr : wr->parent_class.value_or(nullptr);
      for (CodeUnit* reader : index_.attr_name_readers(symbol.name))
        if (!is_private || owner == nullptr || reader == owner || reader->parent_class == owner)
          call(Op::kUnitAffected, reader);
    }
    if (!writers.empty() && is_namespace_symbol(symbol, *writers.front())) namespace_affected(*writers.front()->module);
    push_calls(Step{Op::kPopEntry, false, nullptr});
  }

  static bool module_level(const SymbolCore& symbol, const CodeUnit& writer) {
    SymbolCore* const* own = writer.module->inner->symtable.defs.get(symbol.name);
    return own != nullptr && *own == &symbol;
  }

  // A module-level statement that writes its module's namespace at run time
  // (`locals().update(…)`) assigns the module's own `__dict__`.
  static bool is_namespace_symbol(const SymbolCore& symbol, const CodeUnit& writer) {
    if (symbol.name != "__dict__" || (writer.flags & (kUnitFunction | kUnitClass)) != 0) return false;
    SymbolCore* const* own = writer.module->inner->symtable.defs.get("__dict__");
    return own != nullptr && *own == &symbol;
  }

  // The names such a statement binds are unknown. Code holding the module object (`vars(m)`,
  // `getattr(m, name)`) reads its `__dict__`, and so does code holding a package above it,
  // which holds it as an attribute: those readers are affected (the package's through its own
  // `__dict__`). A module importing it may take names the graph cannot see (`from m import *`,
  // `from m import name`), as may one binding one of its names: every unit of those.
  // A graph that records no reader of these `__dict__`s may predate that record: every unit of
  // a module importing one of the packages or binding the name one gives it is affected too.
  void namespace_affected(const SourceModuleCore& module) {
    std::vector<const SymbolCore*> held;  // the module's names, then each package's submodule
    for (const SymbolCore* s : module.inner->symtable.defs) held.push_back(s);
    const size_t own_names = held.size();
    std::vector<const ModuleCore*> packages;
    std::string_view name = module.inner->name;
    for (size_t dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
      const std::string_view leaf = name.substr(dot + 1);
      name = name.substr(0, dot);
      for (const SourceModuleCore* m : index_.modules) {
        if (m->inner->name != name) continue;
        packages.push_back(m->inner);
        if (SymbolCore* const* s = m->inner->symtable.defs.get(leaf)) held.push_back(*s);
      }
    }
    bool object_read = false;
    if (const SymbolCore* dict = own_dict(*module.inner))
      object_read = !UsageIndex::get(index_.symbol_readers, dict).empty();
    for (const ModuleCore* p : packages) {
      const SymbolCore* dict = own_dict(*p);
      if (dict == nullptr) continue;
      if (!UsageIndex::get(index_.symbol_readers, dict).empty()) object_read = true;
      call(Op::kSymbolAffected, dict);
    }
    std::vector<const SourceModuleCore*> holders;  // in order found: the walk's order is fixed
    AddrSet<const SourceModuleCore> holding;
    auto hold = [&](const SourceModuleCore* m) {
      if (holding.insert(m).second) holders.push_back(m);
    };
    for (SourceModuleCore* importer : UsageIndex::get(index_.importers, module.inner)) hold(importer);
    if (!object_read)
      for (const ModuleCore* p : packages)
        for (SourceModuleCore* importer : UsageIndex::get(index_.importers, p)) hold(importer);
    // Modules binding those names (`from m import x`, `from pkg import m as x`), through
    // chains of re-exports; a package's name for the module only in the fallback.
    if (object_read) held.resize(own_names);
    AddrSet<const SymbolCore> seen(held.begin(), held.end());
    while (!held.empty()) {
      const SymbolCore* s = held.back();
      held.pop_back();
      for (SymbolCore* alias : UsageIndex::get(index_.symbol_aliases, s)) {
        if (!seen.insert(alias).second) continue;
        held.push_back(alias);
        for (CodeUnit* wr : UsageIndex::get(index_.symbol_writers, alias)) hold(wr->module);
      }
    }
    for (const SourceModuleCore* m : holders)
      for (const auto& unit : m->units) call(Op::kUnitAffected, unit.get());
  }

  static const SymbolCore* own_dict(const ModuleCore& m) {
    SymbolCore* const* d = m.symtable.defs.get("__dict__");
    return d != nullptr ? *d : nullptr;
  }

  void bin_mod_affected(const ModuleCore& module) {
    if (!w_.affected_bin_modules.insert(&module).second) return;
    w_.stack.push(ExplainBinaryModule{&module});
    for (SourceModuleCore* importer : UsageIndex::get(index_.importers, &module)) {
      for (auto& unit : importer->units) call(Op::kUnitAffected, unit.get());
    }
    for (ModuleCore* importer : UsageIndex::get(index_.bin_importers, &module)) call(Op::kBinModAffected, importer);
    push_calls(Step{Op::kPopEntry, false, nullptr});
  }

  PGraphWalker& w_;
  const UsageIndex& index_;
  PGraphWalkHandler* handler_ = nullptr;
  const PGraphMap* map_ = nullptr;
  std::vector<Step> steps_;
  std::vector<Step> calls_;
  bool from_writer_ = false;  // of the step being run
};

// ---- used walk ----

void PGraphWalker::mark_span_used(const CoverageSpan& span, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  Walk(*this, index).run(Walk::Op::kSpanUsed, &span);
}

void PGraphWalker::mark_collector_used(const DepsCollector& collector, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  Walk(*this, index).run(Walk::Op::kCollectorUsed, &collector);
}

bool PGraphWalker::mark_unit_used(const CodeUnit& unit, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  const bool fresh = unit_stamp(unit) != stamp;
  Walk(*this, index).run(Walk::Op::kUnitUsed, &unit);
  return fresh;
}

void PGraphWalker::mark_unit_used_recursive(const CodeUnit& unit, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  Walk(*this, index).run(Walk::Op::kUnitUsedRecursive, &unit);
}

void PGraphWalker::mark_symbol_used(const SymbolCore& symbol, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  Walk(*this, index).run(Walk::Op::kSymbolUsed, &symbol);
}

// ---- affected walk ----

void PGraphWalker::mark_unit_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                      const CodeUnit& unit) {
  AffectedScope scope(*this);
  Walk(*this, index, handler, map).run(Walk::Op::kUnitAffected, &unit);
}

void PGraphWalker::mark_span_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                      const CoverageSpan& span) {
  AffectedScope scope(*this);
  Walk(*this, index, handler, map).run(Walk::Op::kSpanAffected, &span);
}

void PGraphWalker::mark_symbol_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                        const SymbolCore& symbol) {
  AffectedScope scope(*this);
  Walk(*this, index, handler, map).run(Walk::Op::kSymbolAffected, &symbol);
}

void PGraphWalker::mark_bin_mod_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                         const ModuleCore& module) {
  AffectedScope scope(*this);
  Walk(*this, index, handler, map).run(Walk::Op::kBinModAffected, &module);
}

void PGraphWalker::mark_added_alias_affected(PGraphWalkHandler& handler, const PGraphMap& map,
                                             const UsageIndex& index, const SourceModuleCore& module,
                                             std::string_view name) {
  AffectedScope scope(*this);
  // The module's own symbols of that name, in any of its scopes (walked without recursion).
  std::vector<const SymbolCore*> own;
  std::vector<const ScopeCore*> scopes = {&module.inner->symtable};
  while (!scopes.empty()) {
    const ScopeCore* sc = scopes.back();
    scopes.pop_back();
    if (SymbolCore* const* s = sc->defs.get(name)) own.push_back(*s);
    for (const auto& child : sc->own_children) scopes.push_back(&child.value);
  }
  auto read_elsewhere = [&](const SymbolCore* s) {
    return s->name == name && std::find(own.begin(), own.end(), s) == own.end();
  };
  for (const auto& box : module.units) {
    const CodeUnit& unit = *box;
    const SymbolCore* read = nullptr;
    for (const SymbolCore* s : unit.uses)
      if (read == nullptr && read_elsewhere(s)) read = s;
    if (read == nullptr && unit.collector) {
      for (const SymbolCore* s : (*unit.collector)->symbols)
        if (read == nullptr && read_elsewhere(s)) read = s;
    }
    if (read == nullptr) continue;
    stack.push(ExplainSymbol{read});
    Walk(*this, index, handler, map).run(Walk::Op::kUnitAffected, &unit);
    stack.pop();
  }
}

std::pair<WalkResult, BaselineReport> PGraphWalker::into_result() && {
  return {WalkResult{std::move(reusable_spans), std::move(touched_modules), std::move(import_modules)},
          std::move(report)};
}

}  // namespace vorn::pgraph
