#include "py_source/usage_analyzer.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "live/scope.h"
#include "live/session.h"
#include "py_source/code_object.h"
#include "py_source/py_session.h"

namespace vorn::py_source {

namespace {

constexpr std::string_view kUsageAnalyzerLog = "py::usage";

using live::Symbol;
using live::SymbolBinding;

// The symbol a resolution names: the symbol itself or an unknown member of it.
Symbol* named_symbol(const SymbolBinding& b) {
  if (const auto* a = b.get<SymbolBinding::Alias>()) return a->target;
  if (const auto* m = b.get<SymbolBinding::MemberOf>()) return m->symbol;
  return nullptr;
}

bool is_definition(const Symbol& s) {
  if ((s.flags & live::kSymDefinition) != 0) return true;
  const auto* v = s.binding.get<SymbolBinding::Value>();
  return v != nullptr && v->definition;
}

bool is_global(const Symbol& s) { return s.scope->module_level; }

bool opens_class(const Symbol& s) { return s.child_scope != nullptr && s.child_scope->kind == live::kScopeClass; }

// The end of a symbol's alias chain. Import cycles can close a chain on itself: a symbol met
// before ends it too.
Symbol* alias_end(Symbol* s) {
  std::vector<const Symbol*> seen{s};
  while (const auto* a = s->binding.get<SymbolBinding::Alias>()) {
    if (std::find(seen.begin(), seen.end(), a->target) != seen.end()) break;
    s = a->target;
    seen.push_back(s);
  }
  return s;
}

// Methods that store into their container. A function calling one on a module-level value
// (`_CACHE.append(x)`, `_TABLE.setdefault(k, v)`) leaves what it computed for later tests;
// removing (`clear`, `pop`: a scanner's memo emptied after each call) leaves nothing computed.
bool mutates_in_place(std::string_view method) {
  static constexpr std::string_view kMutators[] = {"append",     "extend",     "insert",     "add",
                                                   "update",     "setdefault", "appendleft", "extendleft",
                                                   "__setitem__"};
  return std::find(std::begin(kMutators), std::end(kMutators), method) != std::end(kMutators);
}

void note_state(pgraph::CodeUnit& unit, Symbol& s) {
  unit.add_assigned(s.core);
  if ((s.core->flags & pgraph::kSymbolState) == 0 && log::enabled(log::Level::Debug))
    log::debug(kUsageAnalyzerLog, "State {} written by {}", s.core->name, unit.display());
  s.core->flags |= pgraph::kSymbolState;
}

}  // namespace

UsageAnalyzer::UsageAnalyzer(PySourceModule& module, PySession& session)
    : module_(module), py_(session), live_(*session.live) {}

live::ResolveCtx UsageAnalyzer::ctx() const { return {live_, false, &py_}; }

void UsageAnalyzer::resolve_pending(live::Scope& scope) {
  // Parents before children, children in order; an explicit stack, as nesting follows the source.
  std::vector<live::Scope*> todo{&scope};
  while (!todo.empty()) {
    live::Scope* s = todo.back();
    todo.pop_back();
    resolve_scope(*s);
    todo.insert(todo.end(), s->children.rbegin(), s->children.rend());
  }
  for (auto& [unit, reads] : reads_) {
    for (pgraph::SymbolCore* s : reads.at_line) {
      if (std::find(reads.whole.begin(), reads.whole.end(), s) != reads.whole.end()) continue;
      if (std::find(unit->line_reads.begin(), unit->line_reads.end(), s) == unit->line_reads.end())
        unit->line_reads.push_back(s);
    }
  }
  reads_.clear();
  module_.uses_resolved = true;
}

// A module-level value read: by a function's code, where a probe will record it, or else by the
// whole unit. Code run when the function is defined (its decorators, defaults, annotations) is
// its enclosing code's, at module level the import's: the whole unit.
void UsageAnalyzer::note_read(pgraph::CodeUnit& unit, pgraph::SymbolCore* symbol, const live::NameChain& chain) {
  unit.uses.insert(symbol);
  auto* code = static_cast<CodeObject*>(const_cast<void*>(chain.code));
  const bool by_line = code != nullptr && code->in_function && (unit.flags & pgraph::kUnitFunction) != 0 &&
                       !module_.code_instrumented && (module_.file->core->inner->flags & pgraph::kModTest) == 0;
  UnitReads& reads = reads_[&unit];
  if (!by_line) {
    reads.whole.push_back(symbol);
    return;
  }
  code->reads.push_back({chain.range.start.value, symbol});
  reads.at_line.push_back(symbol);
}

void UsageAnalyzer::note_whole(pgraph::CodeUnit& unit, pgraph::SymbolCore* symbol) {
  unit.uses.insert(symbol);
  reads_[&unit].whole.push_back(symbol);
}

void UsageAnalyzer::resolve_scope(live::Scope& scope) {
  // Immutability of the symbols the scope defines.
  for (auto& [name, sym] : scope.defs) {
    if (sym->scope != &scope) continue;
    std::vector<live::AssignedValue> values = std::exchange(sym->assigned, {});
    bool immutable = true;
    for (const live::AssignedValue& v : values) {
      if (!v.scope->is_immutable_expr(v.value, ctx())) {
        immutable = false;
        break;
      }
    }
    if (immutable) sym->flags |= live::kSymImmutable;
    else sym->flags &= static_cast<uint8_t>(~live::kSymImmutable);
  }

  if (scope.kind == live::kScopeClass && scope.class_stmt) {
    const live::ClassStmt stmt = std::move(*scope.class_stmt);
    scope.class_stmt.reset();
    // A test module's classes are read by the test framework (`pytestmark`, fixtures by name).
    bool by_name = !stmt.open && !scope.is_test && (module_.file->core->inner->flags & pgraph::kModTest) == 0;
    for (const live::BaseExpr& base : stmt.bases) by_name &= resolve_base_class_expr(base, scope);
    for (const live::Scope* base : scope.bases) by_name &= base->attrs_by_name == 1;
    scope.attrs_by_name = by_name ? 1 : 2;
    if (by_name) {
      for (auto& [name, sym] : scope.defs) {
        if (sym->scope == &scope && !is_dunder_name(name)) sym->core->flags |= pgraph::kSymbolReadByName;
      }
    }
  }

  const std::vector<live::QueuedUse> uses = std::exchange(scope.queued_uses, {});
  for (const live::QueuedUse& use : uses) resolve_use(scope, use);
}

bool UsageAnalyzer::resolve_base_class_expr(const live::BaseExpr& base, live::Scope& cls) {
  live::Scope* outer = cls.outer_scope();
  if (outer == nullptr) vorn::fatal(fmt::format("Class scope without an enclosing scope: {}", cls.name));
  const std::string loc = module_.file->format_range(base.chain.range.start, base.chain.range.end);
  if (!base.supported) {
    log::debug(kUsageAnalyzerLog, "{}: Unsupported base class expression type, refs to base class vars will not be tracked: {}",
               loc, base.text);
    return false;
  }
  if (plain_builtin_base(base.chain, *outer)) return true;
  std::optional<SymbolBinding> b = outer->resolve(base.chain, ctx());
  const auto* a = b ? b->get<SymbolBinding::Alias>() : nullptr;
  if (a == nullptr) return false;
  live::Scope* base_scope = a->target->child_scope;
  if (base_scope == nullptr || base_scope->kind != live::kScopeClass) {
    log::debug(kUsageAnalyzerLog, "{}: non-class base symbol", loc);
    return false;
  }
  if (cls.is_test) base_scope->set_is_test();
  cls.bases.push_back(base_scope);
  return true;
}

// A builtin base that reads no attribute of its subclasses by name: `object`, a container or
// number type, an exception. Bound nowhere in the module, so it is the builtin.
bool UsageAnalyzer::plain_builtin_base(const live::NameChain& chain, const live::Scope& outer) {
  if (!chain.attrs.empty()) return false;
  static constexpr std::string_view kPlain[] = {"object", "int",   "float", "complex",   "str",  "bytes",
                                                "bytearray", "list", "tuple", "dict", "set", "frozenset"};
  const std::string_view n = chain.root;
  const bool plain = std::find(std::begin(kPlain), std::end(kPlain), n) != std::end(kPlain) ||
                     n.ends_with("Error") || n.ends_with("Exception") || n.ends_with("Warning");
  if (!plain) return false;
  for (const live::Scope* s = &outer; s != nullptr; s = s->outer_scope())
    if (s->defs.contains(n)) return false;
  return true;
}

// A function of the project (not of a test module): what it writes outside itself stays for
// the tests that run after it in the same process.
bool UsageAnalyzer::writes_state(const pgraph::CodeUnit& unit) const {
  return (unit.flags & pgraph::kUnitFunction) != 0 && (module_.file->core->inner->flags & pgraph::kModTest) == 0;
}

// `cls.name = …` or `cls.name.append(…)` in a method: the class-level name of the enclosing
// class, or the class itself when its body binds no such name.
void UsageAnalyzer::note_class_state(live::Scope& scope, pgraph::CodeUnit& unit, std::string_view attr) {
  live::Scope* cls = &scope;
  while (cls != nullptr && cls->kind != live::kScopeClass) cls = cls->outer_scope();
  if (cls == nullptr) return;
  if (auto it = cls->defs.find(attr); it != cls->defs.end() && it->second->scope == cls) return note_state(unit, *it->second);
  live::Scope* outer = cls->outer_scope();
  if (outer == nullptr) return;
  if (auto it = outer->defs.find(cls->name); it != outer->defs.end() && opens_class(*it->second))
    note_state(unit, *it->second);
}

// `f.memo = v` or `seen[k] = v` in a function nested in `def memo(f)`, where `f` or `seen` is
// the enclosing function's: it outlives the call that bound it (a decorator's function, a
// memo's table) and holds what the first call computed. The state
// is the enclosing module-level function's, whose unit holds the nested code.
void UsageAnalyzer::note_closure_state(live::Scope& scope, pgraph::CodeUnit& unit, std::string_view root) {
  live::Scope* s = &scope;
  while (s->kind == live::kScopeComprehension && s->outer_scope() != nullptr) s = s->outer_scope();
  if (s->kind != live::kScopeFunction || s->defs.contains(root)) return;
  bool closed_over = false;
  for (live::Scope* o = s->outer_scope(); o != nullptr && o->kind == live::kScopeFunction; o = o->outer_scope()) {
    if (o->defs.contains(root)) closed_over = true;
    s = o;
  }
  // A class body runs at import too: only a function of the module itself outlives its calls'
  // closures (a method's closure over its own locals lives for one call).
  live::Scope* top = s->outer_scope();
  if (!closed_over || top == nullptr || top->kind != live::kScopeModule) return;
  if (auto it = top->defs.find(s->name); it != top->defs.end() && is_definition(*it->second)) note_state(unit, *it->second);
}

void UsageAnalyzer::resolve_use(live::Scope& scope, const live::QueuedUse& use) {
  const uint8_t k = use.context;
  pgraph::CodeUnit& unit = *use.unit;
  const bool call_use = k == static_cast<uint8_t>(UseTag::Called) || k == static_cast<uint8_t>(UseTag::CalledInExprStmt);
  if (k == static_cast<uint8_t>(UseTag::StoredOnFirstRead)) {
    if (!writes_state(unit)) return;
    note_class_state(scope, unit, use.expr.attrs.front());
    // The name the property is bound to, in its class body: the value is kept per instance.
    live::Scope* cls = &scope;
    while (cls != nullptr && cls->kind != live::kScopeClass) cls = cls->outer_scope();
    if (cls == nullptr) return;
    if (auto it = cls->defs.find(use.expr.attrs.front()); it != cls->defs.end() && it->second->scope == cls)
      it->second->core->flags |= pgraph::kSymbolInstanceCache;
    return;
  }
  if (use.expr.root == "cls" && !use.expr.attrs.empty() && writes_state(unit)) {
    const auto& attrs = use.expr.attrs;
    if (k == static_cast<uint8_t>(UseTag::Assigned) || (call_use && attrs.size() >= 2 && mutates_in_place(attrs.back())))
      note_class_state(scope, unit, attrs.front());
  }
  if (writes_state(unit) && (k == static_cast<uint8_t>(UseTag::Assigned) ||
                             (call_use && !use.expr.attrs.empty() && mutates_in_place(use.expr.attrs.back()))))
    note_closure_state(scope, unit, use.expr.root);
  if (k == static_cast<uint8_t>(UseTag::Assigned) && use.expr.attrs.empty() && writes_state(unit)) {
    // `global X` then `X = …`: the function rebinds the module's X.
    live::Scope* s = &scope;
    while (s->kind == live::kScopeComprehension && s->outer_scope() != nullptr) s = s->outer_scope();
    if (auto it = s->global_decls.find(use.expr.root); it != s->global_decls.end() && is_global(*it->second))
      note_state(unit, *it->second);
  }
  std::optional<SymbolBinding> b = scope.resolve(use.expr, ctx());
  if (k == static_cast<uint8_t>(UseTag::NamespaceRead)) {
    // `vars(x)` of a variable or of a name bound to project code may read any class-level
    // name; of a module (whose own use records its `__dict__`), of something outside the
    // project or of a name deleted by then, none.
    if (b && (b->get<SymbolBinding::Value>() != nullptr || b->get<SymbolBinding::Alias>() != nullptr)) {
      std::vector<uint64_t>& names = unit.attr_names;
      auto at = std::lower_bound(names.begin(), names.end(), pgraph::kAnyAttrKey);
      if (at == names.end() || *at != pgraph::kAnyAttrKey) names.insert(at, pgraph::kAnyAttrKey);
    }
    return;
  }
  if (!b) return;
  if (k >= static_cast<uint8_t>(UseTag::Operation)) {
    // A name declared global in a function, bound to an import: the function uses it.
    for (live::Scope* s = &scope; s != nullptr; s = s->outer_scope()) {
      auto it = s->global_decls.find(use.expr.root);
      if (it == s->global_decls.end()) continue;
      Symbol& d = *it->second;
      if (is_global(d) && (d.core->is_alias() || d.binding.get<SymbolBinding::Module>() != nullptr))
        note_whole(unit, d.core);
      break;
    }
  }
  if (const auto* m = b->get<SymbolBinding::Module>(); m != nullptr && k >= static_cast<uint8_t>(UseTag::Operation)) {
    // Code holding a project module object (`vars(m)`, `getattr(m, name)`, a package holding
    // its submodules) may read any of its names, those bound at run time too: it reads the
    // module's `__dict__`, which a statement writing that namespace assigns.
    if (live::FileModule* f = m->module.as_file())
      if (auto it = f->scope.defs.find("__dict__"); it != f->scope.defs.end())
        note_whole(unit, it->second->core);
    return;
  }
  Symbol* r = named_symbol(*b);
  if (r == nullptr) return;
  if (const auto* a = r->binding.get<SymbolBinding::Alias>()) r = a->target;  // one step
  if (r->binding.get<SymbolBinding::Value>() == nullptr && r->binding.get<SymbolBinding::Alias>() == nullptr) return;
  if (k >= static_cast<uint8_t>(UseTag::Operation) && !is_definition(*r) && is_global(*r)) note_read(unit, r->core, use.expr);

  if (k >= static_cast<uint8_t>(UseTag::Operation) && is_definition(*r)) {
    if (k == static_cast<uint8_t>(UseTag::Value) && is_global(*r)) unit.uncalled_refs.insert(alias_end(r)->core);
    // A call is recorded when the callee's code runs. Building a class that has no
    // constructor of its own (a NamedTuple, a plain subclass) runs none, so the call is a
    // use: a changed class body then reaches the values built from it (`TOKEN = Kind()`).
    const bool called = k == static_cast<uint8_t>(UseTag::Called) || k == static_cast<uint8_t>(UseTag::CalledInExprStmt);
    if (Symbol* def = alias_end(r); called && is_global(*def) && opens_class(*def)) note_whole(unit, def->core);
    return;
  }
  const auto tag = static_cast<UseTag>(k);
  // `Registry._names = …` in a function: a class-level name set through the class.
  if (!is_global(*r)) {
    if (tag == UseTag::Assigned && !use.expr.attrs.empty() && r->scope->kind == live::kScopeClass && writes_state(unit))
      note_state(unit, *r);
    return;
  }
  if (tag == UseTag::Assigned) {
    // A function's store into a module-level value (`_CACHE[k] = v`, `get._cached = v`,
    // `global X; X = v`) is state later tests read.
    if (writes_state(unit)) note_state(unit, *r);
    else unit.add_assigned(r->core);
    return;
  }
  if (call_use && !use.expr.attrs.empty() && mutates_in_place(use.expr.attrs.back()) && !is_definition(*r) &&
      writes_state(unit))
    note_state(unit, *r);
  if (tag != UseTag::Value && tag != UseTag::Iterated && tag != UseTag::CalledInExprStmt) return;
  if ((r->flags & live::kSymImmutable) != 0 || r->module != module_.file.get()) return;
  live::FileModule& file = *module_.file;
  const bool function_unit = (unit.flags & pgraph::kUnitFunction) != 0;
  const bool test_module = (file.core->inner->flags & pgraph::kModTest) != 0;
  if (tag == UseTag::CalledInExprStmt || (function_unit && !test_module)) file.ambiguous_writes.emplace_back(r, &unit);
}

}  // namespace vorn::py_source
