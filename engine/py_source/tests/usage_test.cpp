// Deferred usage resolution over scopes filled as the analysis fills them: immutability of
// assigned values, base classes, and what each queued use records in its unit.
#include <gtest/gtest.h>

#include "py_source/usage_analyzer.h"
#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using live::NameChain;
using live::QueuedUse;
using live::Scope;
using live::Symbol;
using live::SymbolBinding;
using live::ValueExpr;
using pgraph::SourceOffset;
using testing::SessionFixture;

// A loaded module whose scopes a test fills by hand, then resolves.
struct Usage {
  // The source holds a real `import json`, so the top scope has one imported name; the tests add
  // the rest by hand. `name` only views the argument, so callers pass text that outlives the
  // fixture, such as a literal.
  explicit Usage(std::string_view test_module_name = "m") : name(test_module_name) {
    f.file(std::string(name) + ".py", "import json\n\n\n\n");
    f.start();
    mod = f.by_name(name).as_source();
    unit = &**mod->core().units.get(0);
  }
  live::Session& live() { return *f.session->live; }
  Scope& top() { return mod->file->scope; }
  // Makes the graph's scope first and then the live scope on top of it, as the analysis needs
  // both. The last argument is true only for a class whose parent is itself at module level; a
  // function scope gets false.
  Scope& child(Scope& parent, std::string_view n, uint8_t kind) {
    graph_serde::StableAlloc& arena = live().arena();
    pgraph::ScopeCore& core = parent.core->own_children.insert_check(arena.intern_str(n), pgraph::ScopeCore::create(arena)).first;
    return live().new_scope(parent, n, &core, kind, kind == live::kScopeClass && parent.module_level);
  }
  // Binds the name to a value not yet known to be immutable. With `definition` the symbol counts
  // as a class or function, which changes how a mere mention of it is recorded.
  Symbol& value(Scope& s, std::string_view n, bool definition = false) {
    Symbol& sym = s.bind_sym(live(), true, n, SymbolBinding::value(false), SourceOffset(0));
    if (definition) sym.flags |= live::kSymDefinition;
    return sym;
  }
  // The source span is the same dummy for each chain. The root is interned in the session's arena,
  // but the attributes remain the caller's views, so they should be literals.
  NameChain chain(std::string_view root, std::vector<std::string_view> attrs = {}) {
    return {{SourceOffset(0), SourceOffset(1)}, live().arena().intern_str(root), std::move(attrs)};
  }
  // Only queues; nothing reaches the unit before resolve(). The unit is the module's first one
  // whatever the scope, which is why tests of function bodies set its function flag themselves.
  void use(Scope& s, UseTag tag, NameChain c) { s.queued_uses.push_back(QueuedUse{static_cast<uint8_t>(tag), unit, c}); }
  // Starts at the module scope and reaches nested ones too, so a test can queue uses in a child
  // scope and still make this single call.
  void resolve() { UsageAnalyzer(*mod, *f.session).resolve_pending(top()); }

  SessionFixture f;
  std::string_view name;
  PySourceModule* mod = nullptr;
  pgraph::CodeUnit* unit = nullptr;
};

TEST(Usage, ImmutabilityOfAssignedValues) {
  Usage u;
  Symbol& lit = u.value(u.top(), "lit");
  lit.binding = SymbolBinding::value(true);  // what the analysis binds for a literal
  Symbol& mixed = u.value(u.top(), "mixed");
  Symbol& bare = u.value(u.top(), "bare");
  Symbol& via = u.value(u.top(), "via");
  lit.assigned.push_back({&u.top(), u.unit, ValueExpr{}});
  mixed.assigned.push_back({&u.top(), u.unit, ValueExpr{}});
  // One mutable value among the assigned ones is enough to make the symbol mutable, even though
  // the literal before it is immutable.
  mixed.assigned.push_back({&u.top(), u.unit, ValueExpr::mutable_value()});  // a call
  // A value built from other names, so its result depends on what `lit` and `json.x` resolve to.
  via.assigned.push_back({&u.top(), u.unit, ValueExpr{false, {u.chain("lit"), u.chain("json", {"x"})}}});
  // Cleared by hand so that finding the flag set afterwards proves that resolving set it.
  bare.flags &= static_cast<uint8_t>(~live::kSymImmutable);
  u.resolve();
  EXPECT_NE(lit.flags & live::kSymImmutable, 0);
  EXPECT_EQ(mixed.flags & live::kSymImmutable, 0);
  EXPECT_NE(bare.flags & live::kSymImmutable, 0);  // nothing assigned: immutable
  EXPECT_NE(via.flags & live::kSymImmutable, 0);
  // Resolving consumes the assigned values.
  EXPECT_TRUE(lit.assigned.empty() && mixed.assigned.empty());
}

TEST(Usage, BaseClasses) {
  Usage u;
  Symbol& base = u.value(u.top(), "Base", true);
  Scope& base_body = u.child(u.top(), "Base", live::kScopeClass);
  // Bases are collected as scopes, not symbols, so the symbol needs this link to its class body.
  base.child_scope = &base_body;
  Scope& nested = u.child(base_body, "m", live::kScopeFunction);
  Symbol& fn = u.value(u.top(), "make_base", true);
  fn.child_scope = &u.child(u.top(), "make_base", live::kScopeFunction);
  Scope& c = u.child(u.top(), "C", live::kScopeClass);
  c.is_test = true;
  // Four bases, of which one resolves to a class scope. The entry marked false is an expression
  // that cannot be followed and carries its text for the log; the third names a function, and the
  // last comes from a binary module and adds no scope.
  c.class_stmt = live::ClassStmt{{
      {true, u.chain("Base"), ""},  // Base[int] with its subscript stripped
      {false, u.chain("make_base"), "make_base()"},
      {true, u.chain("make_base"), ""},
      {true, u.chain("json", {"JSONDecoder"}), ""},
  }};
  log::CaptureSink logs;
  u.resolve();
  EXPECT_EQ(c.bases, std::vector<Scope*>{&base_body});
  // The mark starts at `C` alone and spreads to the base's body and on to the method inside it.
  EXPECT_TRUE(base_body.is_test && nested.is_test);  // a test class's bases become test scopes
  EXPECT_FALSE(c.class_stmt.has_value());
  const auto debug = logs.messages(log::Level::Debug);
  const auto has = [&](std::string_view part) {
    return std::any_of(debug.begin(), debug.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("Unsupported base class expression type, refs to base class vars will not be tracked: make_base()"));
  EXPECT_TRUE(has(": non-class base symbol"));
}

TEST(Usage, WhatUsesRecord) {
  Usage u;
  Symbol& lst = u.value(u.top(), "lst");
  Symbol& frozen = u.value(u.top(), "frozen");
  Symbol& handler = u.value(u.top(), "handler", true);
  Symbol& target = u.value(u.top(), "target");
  Scope& fn = u.child(u.top(), "f", live::kScopeFunction);
  Symbol& local = u.value(fn, "local");
  u.unit->flags |= pgraph::kUnitFunction;
  // Makes `lst` mutable. `frozen` has nothing assigned and so resolves as immutable, which is why
  // passing it on records a use but no possible write.
  lst.assigned.push_back({&u.top(), u.unit, ValueExpr::mutable_value()});
  u.use(fn, UseTag::CalledInExprStmt, u.chain("lst", {"append"}));  // lst.append(1)
  u.use(fn, UseTag::Value, u.chain("lst"));                          // f(lst)
  u.use(fn, UseTag::Value, u.chain("frozen"));
  u.use(fn, UseTag::Value, u.chain("handler"));                      // callbacks.append(handler)
  u.use(fn, UseTag::Annotation, u.chain("frozen"));
  u.use(fn, UseTag::Assigned, u.chain("target"));
  u.use(fn, UseTag::Value, u.chain("local"));
  u.resolve();
  const pgraph::CodeUnit& unit = *u.unit;
  EXPECT_TRUE(unit.uses.contains(lst.core));
  EXPECT_TRUE(unit.uses.contains(frozen.core));
  // `handler` is a definition that is passed on and not called, so it is kept apart from plain
  // uses.
  EXPECT_FALSE(unit.uses.contains(handler.core));
  EXPECT_TRUE(unit.uncalled_refs.contains(handler.core));
  EXPECT_TRUE(unit.assigns.contains(target.core));
  EXPECT_FALSE(unit.uses.contains(local.core));  // not global
  const auto& writes = u.mod->file->ambiguous_writes;
  ASSERT_EQ(writes.size(), 2u);  // the call statement and the value in a function unit
  EXPECT_EQ(writes[0], std::make_pair(&lst, u.unit));
  // The same pair appears twice: one entry for `lst.append(1)` and one for passing `lst` as a
  // value, without merging.
  EXPECT_EQ(writes[1], std::make_pair(&lst, u.unit));
  EXPECT_TRUE(fn.queued_uses.empty());
}

TEST(Usage, CallsOfClassesAreUses) {
  // Building a class may run no project code to record (no constructor of its own), so a call
  // of a class is a use; a call of a function is recorded when the function runs.
  Usage u;
  Symbol& kind = u.value(u.top(), "Kind", true);
  kind.child_scope = &u.child(u.top(), "Kind", live::kScopeClass);
  Symbol& alias = u.value(u.top(), "K");
  // The call goes through `K`, yet the use is expected on `Kind`: aliases are followed to the
  // definition before recording.
  alias.binding = SymbolBinding::alias(&kind);
  Symbol& make = u.value(u.top(), "make", true);
  make.child_scope = &u.child(u.top(), "make", live::kScopeFunction);
  Symbol& other = u.value(u.top(), "Other", true);
  other.child_scope = &u.child(u.top(), "Other", live::kScopeClass);
  Symbol& shown = u.value(u.top(), "Shown", true);
  shown.child_scope = &u.child(u.top(), "Shown", live::kScopeClass);
  u.use(u.top(), UseTag::Called, u.chain("K"));                  // TOKEN = K()
  u.use(u.top(), UseTag::CalledInExprStmt, u.chain("Other"));  // Other()
  u.use(u.top(), UseTag::Called, u.chain("make"));
  // Mentions the class without calling it, so it lands among the uncalled references, as a
  // function would.
  u.use(u.top(), UseTag::Value, u.chain("Shown"));               // register(Shown)
  u.resolve();
  EXPECT_TRUE(u.unit->uses.contains(kind.core));
  EXPECT_TRUE(u.unit->uses.contains(other.core));
  EXPECT_FALSE(u.unit->uses.contains(make.core));
  EXPECT_FALSE(u.unit->uses.contains(shown.core));
  EXPECT_TRUE(u.unit->uncalled_refs.contains(shown.core));
}

TEST(Usage, ValuesPassedInTestModulesRecordNoWrite) {
  // The setup repeats a mutable list passed on in a function unit; only the module's name differs,
  // and `test_m` makes it a test module. The use is still recorded.
  Usage u("test_m");
  Symbol& lst = u.value(u.top(), "lst");
  Scope& fn = u.child(u.top(), "test_f", live::kScopeFunction);
  u.unit->flags |= pgraph::kUnitFunction;
  lst.assigned.push_back({&u.top(), u.unit, ValueExpr::mutable_value()});
  u.use(fn, UseTag::Value, u.chain("lst"));
  u.resolve();
  EXPECT_TRUE(u.mod->file->ambiguous_writes.empty());
  EXPECT_TRUE(u.unit->uses.contains(lst.core));
}

TEST(Usage, GlobalDeclarationsOfImports) {
  Usage u;
  Scope& fn = u.child(u.top(), "f", live::kScopeFunction);
  Symbol& json = *u.top().defs.at("json");
  // Stands for a `global json` statement in `f`, mapping the name to the module's own symbol.
  fn.global_decls.emplace(json.name(), &json);
  u.use(fn, UseTag::Called, u.chain("json", {"dumps"}));
  u.resolve();
  // The use is recorded on the imported name, though the chain goes on to `dumps`.
  EXPECT_TRUE(u.unit->uses.contains(json.core));
}

TEST(Usage, AliasCyclesEnd) {
  // Import cycles can leave d.x -> b.x -> d.x; walks along them stop where they began.
  Usage u;
  Symbol& a = u.value(u.top(), "a", true);
  Symbol& b = u.value(u.top(), "b", true);
  a.binding = SymbolBinding::alias(&b);
  b.binding = SymbolBinding::alias(&a);
  Symbol& y = u.value(u.top(), "y");
  // `y` leads into the cycle without being part of it, so a walk from `y` never comes back to `y`
  // and has to notice the repeat further along.
  y.binding = SymbolBinding::alias(&a);
  y.assigned.push_back({&u.top(), u.unit, ValueExpr{false, {u.chain("a")}}});
  u.use(u.top(), UseTag::Value, u.chain("y"));
  log::CaptureSink logs;
  u.resolve();
  // A cycle never arrives at a value, so nothing on it may count as immutable, and resolving `a`
  // gives null.
  EXPECT_EQ(y.flags & live::kSymImmutable, 0);
  EXPECT_FALSE(a.binding.is_immutable());
  EXPECT_EQ(a.resolve_value(), nullptr);
}

}  // namespace
}  // namespace vorn::py_source
