// The live core: file modules, binding names in scopes (flags, rebinding messages),
// binding displays, child modules bound into their parents, and the error texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "live/errors.h"
#include "live/file_module.h"
#include "live/lang_session.h"
#include "live/session.h"
#include "lpath/logical_root.h"
#include "live_fixture.h"

namespace vorn::live {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace scope_test {

using pgraph::ModuleCore;
using pgraph::ModuleInit;
using pgraph::SourceOffset;
using testing::Fixture;

TEST(FileModule, Creation) {
  Fixture f;
  // The delta is switched on before the module is made, because the test expects the creation
  // itself to be recorded. The builtins module, already there from the fixture, is not among the
  // delta's modules.
  f.session->pgraph.enable_delta();
  FileModule& m = f.file("pkg.mod", "pkg/mod.py", "a = 1\nb = 2\n");
  EXPECT_EQ(m.state, ModuleState::OnTarjanStack);
  EXPECT_TRUE(m.instrument_flag);
  EXPECT_EQ(static_cast<void*>(&m.scope), static_cast<void*>(&m));  // the module is its scope
  EXPECT_EQ(m.scope.module, &m);
  EXPECT_EQ(m.scope.kind, kScopeModule);
  EXPECT_TRUE(m.scope.module_level);
  EXPECT_EQ(std::get<BinaryModule*>(m.scope.outer), f.builtins.get());
  EXPECT_EQ(m.name(), "pkg.mod");
  // Each of the two lines is 6 bytes with its newline, which gives size 12 and 2 lines.
  EXPECT_EQ(m.core->size.value, 12u);
  EXPECT_EQ(m.core->num_lines, m.source.num_lines());
  EXPECT_EQ(m.core->num_lines, 2u);
  EXPECT_EQ(m.core->git_hash, pgraph::GitHash::blob(std::string_view("a = 1\nb = 2\n")));
  ASSERT_EQ(f.session->pgraph.delta->modules.size(), 1u);
  EXPECT_EQ(f.session->pgraph.delta->modules[0], m.core);
  EXPECT_EQ(m.format_pos(SourceOffset(0)), "File \"pkg/mod.py\", line 1, col 0");
  // Lines count from 1 and columns from 0: the second line starts at offset 6, so offset 8 is
  // column 2.
  EXPECT_EQ(m.format_pos(SourceOffset(8)), "File \"pkg/mod.py\", line 2, col 2");

  log::CaptureSink logs;
  // The module has no units yet, so the lookup finds none, returns null and logs the position as a
  // warning.
  EXPECT_EQ(m.unit_at_pos(SourceOffset(3)), nullptr);
  EXPECT_EQ(logs.messages(log::Level::Warning),
            std::vector<std::string>{"Unit not found: File \"pkg/mod.py\", line 1, col 3"});
  EXPECT_EQ(fmt::format("{}", ModuleState::FinishedExec), "FinishedExec");
}

TEST(FileModule, DepthRecordedAndNoDeltaWithoutOne) {
  Fixture f;
  // Set on the session before the module is made, since the module takes the depth over when it is
  // created.
  f.session->analysis_depth = 7;
  FileModule& m = f.file("m", "m.py");
  EXPECT_EQ(m.analysis_depth, 7u);
  EXPECT_FALSE(f.session->pgraph.delta.has_value());
}

TEST(FileModule, UnitsAndFinishLoad) {
  Fixture f;
  FileModule& m = f.file("m", "m.py", "a = 1\ndef g():\n    pass\ndef h():\n    pass\n");
  StableAlloc& arena = f.session->arena();
  uint32_t ordinal = 0;
  // The starts go in ascending order with matching ordinals, so index i in `units` is also the
  // i-th unit in the source.
  for (uint32_t start : {0u, 6u, 25u})
    m.core->units.push_box(pgraph::CodeUnit::create(arena, m.core, SourceOffset(start), 1, ordinal++, 0));
  pgraph::CodeUnit* u0 = &**m.core->units.get(0);
  pgraph::CodeUnit* u1 = &**m.core->units.get(1);
  pgraph::CodeUnit* u2 = &**m.core->units.get(2);
  EXPECT_EQ(m.unit_at_pos(SourceOffset(0)), u0);
  EXPECT_EQ(m.unit_at_pos(SourceOffset(6)), u1);   // an exact start
  EXPECT_EQ(m.unit_at_pos(SourceOffset(10)), u1);  // between two starts: the earlier
  EXPECT_EQ(m.unit_at_pos(SourceOffset(99)), u2);  // past the end: the last, unchecked

  Symbol& fixed = m.scope.bind_sym(*f.session, false, "a", SymbolBinding::value(false), SourceOffset(0));
  Symbol& moving = m.scope.bind_sym(*f.session, false, "b", SymbolBinding::value(false), SourceOffset(0));
  // `fixed` and `moving` are both bound as mutable, so any difference between them afterwards
  // comes from the list given to finish_load(). `moving` is written in two units to show that each
  // writing unit gets its own record.
  m.ambiguous_writes = {{&fixed, u1}, {&moving, u1}, {&moving, u2}};
  // A symbol in the list becomes immutable and its pending write is dropped, while the writes of
  // the others go into the collectors of their units. So u1 ends with `moving` but not `fixed`,
  // although both were written there.
  m.finish_load(std::vector<Symbol*>{&fixed});
  EXPECT_EQ(m.state, ModuleState::FinishedExec);
  EXPECT_TRUE(m.ambiguous_writes.empty());
  EXPECT_NE(fixed.flags & kSymImmutable, 0);
  // The collector is optional and must be checked before the double dereference below, which has
  // no defined result on an empty one.
  ASSERT_TRUE(u1->collector.has_value());
  EXPECT_TRUE((**u1->collector).assigns.contains(moving.core));
  EXPECT_FALSE((**u1->collector).assigns.contains(fixed.core));
  ASSERT_TRUE(u2->collector.has_value());
  EXPECT_TRUE((**u2->collector).assigns.contains(moving.core));

  // With no symbols every write is recorded; a failed body records none.
  FileModule& n = f.file("n", "n.py");
  n.core->units.push_box(pgraph::CodeUnit::create(arena, n.core, SourceOffset(0), 1, 0, 0));
  pgraph::CodeUnit* nu = &**n.core->units.get(0);
  Symbol& x = n.scope.bind_sym(*f.session, false, "x", SymbolBinding::value(true), SourceOffset(0));
  Symbol& y = n.scope.bind_sym(*f.session, false, "y", SymbolBinding::value(false), SourceOffset(0));
  n.ambiguous_writes = {{&y, nu}};
  // No list at all stands for a failed body. The pending writes are still cleared, but the unit
  // gets no collector, so nothing was recorded on the way.
  n.finish_load(std::nullopt);
  EXPECT_EQ(n.state, ModuleState::FailedExec);
  EXPECT_TRUE(n.ambiguous_writes.empty());
  EXPECT_FALSE(nu->collector.has_value());
  // The writes are filled in again because the failed call emptied them. An empty list, unlike a
  // missing one, counts as a finished body: y is recorded, while x is skipped because value(true)
  // had made it immutable when it was bound.
  n.ambiguous_writes = {{&y, nu}, {&x, nu}};
  n.finish_load(std::vector<Symbol*>{});
  ASSERT_TRUE(nu->collector.has_value());
  EXPECT_TRUE((**nu->collector).assigns.contains(y.core));
  EXPECT_FALSE((**nu->collector).assigns.contains(x.core));  // immutable from its binding
}

TEST(Scope, NewSymbolFlags) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  FileModule& other = f.file("o", "o.py");
  struct Case {
    const char* name;
    SymbolBinding binding;
    uint8_t flags;
  };
  // Only value(true) sets the immutable-value flag. Modules and external attributes are immutable
  // without it, and texts and broken bindings are merely defined, so a broken name still occupies
  // its place in the symbol table.
  const Case cases[] = {
      {"imm", SymbolBinding::value(true), kSymImmutable | kSymImmutableValue | kSymDefined},
      {"mut", SymbolBinding::value(false), kSymDefined},
      {"mod", SymbolBinding::module(ModuleRef::file(&other)), kSymImmutable | kSymDefined},
      {"ext", {SymbolBinding::ExternalAttr{f.builtins->core, "len"}}, kSymImmutable | kSymDefined},
      {"txt", {SymbolBinding::Text{"t"}}, kSymDefined},
      {"bad", SymbolBinding::broken(), kSymDefined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Symbol& s = m.scope.bind_sym(*f.session, false, c.name, c.binding, SourceOffset(0));
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_EQ(s.name(), c.name);
    EXPECT_EQ(s.module, &m);
    EXPECT_EQ(s.scope, &m.scope);
    // The session finds a symbol by its core, and the address must match: the reference returned
    // by bind_sym() is the stored symbol itself and not a copy.
    EXPECT_EQ(f.session->symbols.at(s.core).get(), &s);
    EXPECT_TRUE(m.core->inner->symtable.defs.contains(c.name));
  }
}

TEST(Scope, Rebinding) {
  Fixture f;
  FileModule& o = f.file("o", "o.py");
  Symbol& target = o.scope.bind_sym(*f.session, false, "t", SymbolBinding::value(true), SourceOffset(0));
  struct Case {
    const char* label;
    SymbolBinding first, second;
    bool force;
    std::vector<std::string> debug;
  };
  const std::string redefined = "File \"m.py\", line 1, col 7: Symbol redefined with different binding: n: ";
  // Quiet rebindings are those where both sides mean the same module or alias target, or are both
  // values or both broken. Two values count as the same even when their mutability differs, while
  // texts are reported even when equal. Force silences a real change.
  const Case cases[] = {
      {"same module", SymbolBinding::module(ModuleRef::file(&o)), SymbolBinding::module(ModuleRef::file(&o)), false, {}},
      {"same alias target", SymbolBinding::alias(&target), SymbolBinding::alias(&target), false, {}},
      {"values of any kind", SymbolBinding::value(true), SymbolBinding::value(false), false, {}},
      {"both broken", SymbolBinding::broken(), SymbolBinding::broken(), false, {}},
      {"value to module", SymbolBinding::value(false), SymbolBinding::module(ModuleRef::file(&o)), false,
       {redefined + "<value> -> o"}},
      {"forced", SymbolBinding::value(false), SymbolBinding::module(ModuleRef::file(&o)), true, {}},
      {"texts are always reported", {SymbolBinding::Text{"a"}}, {SymbolBinding::Text{"a"}}, false, {redefined + "a -> a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FileModule& m = f.file("m", "m.py", "import o\n");  // a fresh module per case
    // The first binding is made before the sink is opened, so only what the second one logs is
    // compared.
    m.scope.bind_sym(*f.session, true, "n", c.first, SourceOffset(0));
    log::CaptureSink logs;
    Symbol& s = m.scope.bind_sym(*f.session, c.force, "n", c.second, SourceOffset(7));
    EXPECT_EQ(logs.messages(log::Level::Debug), c.debug);
    // The new binding replaces the old one in every case, reported or not; the message does not
    // reject the change.
    EXPECT_EQ(s.binding.display(), c.second.display());
  }
}

TEST(Scope, RebindingFlagsAndSelfImport) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  Symbol& s = m.scope.bind_sym(*f.session, false, "x", SymbolBinding::value(true), SourceOffset(0));
  ASSERT_EQ(s.flags, kSymImmutable | kSymImmutableValue | kSymDefined);
  // A mutable binding clears "immutable"; "immutable value" stays once set.
  EXPECT_EQ(&m.scope.bind_sym(*f.session, true, "x", SymbolBinding::value(false), SourceOffset(0)), &s);
  EXPECT_EQ(s.flags, kSymImmutableValue | kSymDefined);

  log::CaptureSink logs;
  // An alias to the symbol itself is refused even with force: it logs a warning and leaves the old
  // value binding, which the last check confirms. Storing it would make a cycle of one.
  m.scope.bind_sym(*f.session, true, "x", SymbolBinding::alias(&s), SourceOffset(2));
  EXPECT_EQ(logs.messages(log::Level::Warning),
            std::vector<std::string>{"File \"m.py\", line 1, col 2: Symbol x importing itself"});
  EXPECT_NE(s.binding.get<SymbolBinding::Value>(), nullptr);
}

TEST(SymbolBinding, DisplayAndImmutability) {
  Fixture f;
  FileModule& m = f.file("pkg.m", "pkg/m.py");
  Symbol& v = m.scope.bind_sym(*f.session, false, "v", SymbolBinding::value(true), SourceOffset(0));
  Symbol& l = m.scope.bind_sym(*f.session, false, "l", SymbolBinding::value(false), SourceOffset(0));
  ModuleCore* ext = f.binary_core("ext");
  struct Case {
    const char* label;
    SymbolBinding b;
    uint8_t tag;
    std::string text;
    bool immutable;
  };
  // The tags are pinned as numbers, so reordering the binding kinds fails here. An alias takes its
  // immutability from its target, which is why `v` and `l` give different answers. A member of `v`
  // is not immutable even though `v` is, since the exact member is unknown.
  const Case cases[] = {
      {"value", SymbolBinding::value(true), 0, "<value>", true},
      {"text", {SymbolBinding::Text{"hello"}}, 1, "hello", false},
      {"alias of an immutable value", SymbolBinding::alias(&v), 2, "pkg.m.v", true},
      {"alias of a mutable value", SymbolBinding::alias(&l), 2, "pkg.m.l", false},
      {"module", SymbolBinding::module(ModuleRef::file(&m)), 3, "pkg.m", true},
      {"member of", {SymbolBinding::MemberOf{&v}}, 4, "<some member of pkg.m.v>", false},
      {"member of external", {SymbolBinding::MemberOfExternal{ext, "a"}}, 5, "<some member of external ext.a>", false},
      {"external attribute", {SymbolBinding::ExternalAttr{ext, "a"}}, 6, "ext.a", true},
      {"broken", SymbolBinding::broken(), 7, "<broken>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.b.tag(), c.tag);
    EXPECT_EQ(fmt::format("{}", c.b), c.text);
    EXPECT_EQ(c.b.is_immutable(), c.immutable);
  }
}

TEST(Symbol, ResolveValue) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  // The return type is spelled out because a deduced one would drop the reference and hand back a
  // copy, and the aliases and address checks below need the stored symbol.
  auto bind = [&](const char* name, SymbolBinding b) -> Symbol& {
    return m.scope.bind_sym(*f.session, false, name, std::move(b), SourceOffset(0));
  };
  Symbol& v = bind("v", SymbolBinding::value(false));
  Symbol& a1 = bind("a1", SymbolBinding::alias(&v));
  // Resolution follows the whole chain: a2 leads to a1 and then to v. An alias that ends at a
  // module, as to_mod does, has no value symbol and gives null.
  Symbol& a2 = bind("a2", SymbolBinding::alias(&a1));
  Symbol& mod = bind("mod", SymbolBinding::module(ModuleRef::file(&m)));
  Symbol& to_mod = bind("to_mod", SymbolBinding::alias(&mod));
  EXPECT_EQ(v.resolve_value(), &v);
  EXPECT_EQ(a2.resolve_value(), &v);
  EXPECT_EQ(to_mod.resolve_value(), nullptr);

  // Two symbols aliasing each other: one warning, no value, and no immutability loop.
  Symbol& a = bind("a", SymbolBinding::value(true));
  Symbol& b = bind("b", SymbolBinding::alias(&a));
  // Each alias needs the address of its target, so the loop can be closed only once b exists.
  // Writing the field directly leaves a's flags as its earlier immutable value set them, yet
  // is_immutable() must still answer false for the cycle.
  a.binding = SymbolBinding::alias(&b);
  log::CaptureSink logs;
  EXPECT_EQ(a.resolve_value(), nullptr);
  EXPECT_EQ(logs.messages(log::Level::Warning), std::vector<std::string>{"Symbol alias cycle at m.a"});
  EXPECT_FALSE(SymbolBinding::alias(&a).is_immutable());
}

TEST(SymbolBinding, FromSymbol) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  Symbol& v = m.scope.bind_sym(*f.session, false, "v", SymbolBinding::value(true), SourceOffset(0));
  Symbol& t = m.scope.bind_sym(*f.session, false, "t", {SymbolBinding::Text{"x"}}, SourceOffset(0));
  Symbol& a = m.scope.bind_sym(*f.session, false, "a", SymbolBinding::alias(&v), SourceOffset(0));
  Symbol& mod = m.scope.bind_sym(*f.session, false, "mod", SymbolBinding::module(ModuleRef::file(&m)), SourceOffset(0));
  // An import of a value or a text points at that symbol, while an import of an alias or a module
  // takes over what that symbol refers to. Imports of imports thus stay one step long instead of
  // growing into chains.
  EXPECT_EQ(SymbolBinding::from_symbol(v).get<SymbolBinding::Alias>()->target, &v);
  EXPECT_EQ(SymbolBinding::from_symbol(t).get<SymbolBinding::Alias>()->target, &t);
  EXPECT_EQ(SymbolBinding::from_symbol(a).get<SymbolBinding::Alias>()->target, &v);  // the alias's own target
  EXPECT_EQ(SymbolBinding::from_symbol(mod).get<SymbolBinding::Module>()->module, ModuleRef::file(&m));
}

TEST(ModuleRef, BindParentAndResolve) {
  Fixture f;
  FileModule& pkg = f.file("pkg", "pkg/__init__.py");
  FileModule& child = f.file("pkg.sub.leaf", "pkg/sub/leaf.py");
  // The child is entered under the last part of its dotted name: "pkg.sub.leaf" becomes `leaf` in
  // pkg. The middle part is not created, so looking up `sub` finds nothing.
  ModuleRef(ModuleRef::file(&child)).bind_parent(*f.session, ModuleRef::file(&pkg));
  std::optional<SymbolBinding> got = ModuleRef::file(&pkg).resolve_sym("leaf");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get<SymbolBinding::Module>()->module, ModuleRef::file(&child));
  EXPECT_FALSE(ModuleRef::file(&pkg).resolve_sym("sub").has_value());

  // References to binary modules compare by what they point at, so both locals have to stay alive
  // until the last check.
  BinaryModule bin{f.binary_core("ext"), {}};
  BinaryModule bin_child{f.binary_core("ext.part"), {}};
  ModuleRef::binary(&bin_child).bind_parent(*f.session, ModuleRef::binary(&bin));
  got = ModuleRef::binary(&bin).resolve_sym("part");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get<SymbolBinding::Module>()->module, ModuleRef::binary(&bin_child));
  EXPECT_EQ(ModuleRef::binary(&bin).name(), "ext");
}

TEST(Scope, ChildScopesAndTestMarks) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  // The scopes are handed the addresses of these cores, so the cores are declared first and live
  // to the end of the test.
  pgraph::ScopeCore core_a(f.session->arena()), core_b(f.session->arena());
  Scope& cls = f.session->new_scope(m.scope, "C", &core_a, kScopeClass, true);
  Scope& fn = f.session->new_scope(cls, "f", &core_b, kScopeFunction, false);
  Symbol& deep = fn.bind_sym(*f.session, false, "y", SymbolBinding::value(false), SourceOffset(0));
  Symbol& top = m.scope.bind_sym(*f.session, false, "y", SymbolBinding::value(false), SourceOffset(0));
  EXPECT_EQ(m.scope.resolve_child("y"), &top);  // own definitions first
  // The class defines no `y` itself, so the search goes down into its function. The module has
  // both its own `y` and the nested one and returns its own; a name found nowhere gives null.
  EXPECT_EQ(cls.resolve_child("y"), &deep);
  EXPECT_EQ(m.scope.resolve_child("z"), nullptr);
  // The mark spreads downwards only: the function inside the class gets it, the enclosing module
  // does not.
  cls.set_is_test();
  EXPECT_TRUE(cls.is_test);
  EXPECT_TRUE(fn.is_test);
  EXPECT_FALSE(m.scope.is_test);
}

TEST(Errors, Texts) {
  EXPECT_EQ(ModuleError::not_found("no file", "a.b").text(), "Module not found: no file:a.b");
  EXPECT_EQ(ModuleError::member_of_external().text(), "Member of external module");
  EXPECT_EQ(ModuleError::path_conflict().text(), "Module path conflict");
  EXPECT_EQ(ModuleError::live_import_failed("boom").text(), "Live import failed: boom");
  EXPECT_EQ(fmt::format("{}", ModuleError::bad_syntax()), "Cannot parse module: bad syntax");
  const Error e = Error::module_load(ModuleError::path_conflict());
  EXPECT_EQ(e.code(), ErrorCode::ModuleLoad);
  // The wrapping error puts its own prefix before the module error's text. EXPECT_STREQ is needed
  // because what() returns a character pointer, and EXPECT_EQ would compare addresses.
  EXPECT_STREQ(e.what(), "Module load error: Module path conflict");
  EXPECT_STREQ(Error::message("plain").what(), "plain");
}

TEST(Session, PendingImportsRetriedAfterALoad) {
  Fixture f;
  FileModule& target = f.file("t", "t.py", "x = 1\n");
  FileModule& importer = f.file("i", "i.py", "from t import a, b, c, d, e\n");
  pgraph::ScopeCore fn_core = pgraph::ScopeCore::create(f.session->arena());
  Scope& fn = f.session->new_scope(importer.scope, "f", &fn_core, kScopeFunction, false);
  // Binds the name as broken in the importing scope, then queues the import to be tried again. The
  // two offsets are the source range that the messages print as "col 0 until ... col 4", and
  // `always` tells whether the import runs unconditionally.
  auto pend = [&](Scope& scope, std::string_view name, bool always) {
    Symbol& s = scope.bind_sym(*f.session, true, name, SymbolBinding::broken(), SourceOffset(0));
    f.session->pending_imports.push_back(
        PendingImport{&s, &target, f.session->alloc->intern_str(name), {SourceOffset(0), SourceOffset(4)}, always});
    return &s;
  };
  Symbol* a = pend(importer.scope, "a", true);   // found as a value: an alias of it
  Symbol* b = pend(importer.scope, "b", true);   // found as an alias of a value: the same alias
  Symbol* c = pend(importer.scope, "c", true);   // missing, always executed
  pend(importer.scope, "d", false);              // missing, conditional
  pend(fn, "e", false);                          // missing, inside a function
  // The target's names are bound only after the imports are queued, as when a module finishes
  // loading later than its importer. d and e are left out on purpose, and c is present but broken.
  Symbol& ta = target.scope.bind_sym(*f.session, true, "a", SymbolBinding::value(true), SourceOffset(0));
  target.scope.bind_sym(*f.session, true, "b", SymbolBinding::alias(&ta), SourceOffset(0));
  target.scope.bind_sym(*f.session, true, "c", SymbolBinding::broken(), SourceOffset(0));

  log::CaptureSink logs;
  // One call goes through the whole queue and empties it, including the imports that still fail.
  f.session->handle_loaded_scc();
  EXPECT_EQ(a->binding.get<SymbolBinding::Alias>()->target, &ta);
  // b points straight at `ta` and not at the target's own alias b, so later lookups need just one
  // step.
  EXPECT_EQ(b->binding.get<SymbolBinding::Alias>()->target, &ta);
  EXPECT_TRUE(a->core->is_alias());
  EXPECT_NE(c->binding.get<SymbolBinding::Broken>(), nullptr);
  EXPECT_TRUE(f.session->pending_imports.empty());
  // c exists in the target (broken): not reported.
  EXPECT_EQ(logs.messages(log::Level::Debug),
            (std::vector<std::string>{"File \"i.py\", line 1, col 0 until line 1, col 4: Imported symbol not found (conditional import): t.d",
                                      "File \"i.py\", line 1, col 0 until line 1, col 4: Imported symbol not found (import inside function): t.e"}));

  // A module with a module-level __getattr__ lets names resolve dynamically.
  target.core->allow_dyn_attrs = true;
  // The target has no `g`, so only its dynamic-attribute flag sets this case apart from a missing
  // name. The check reads messages of all levels, so an additional line at any level would fail
  // it.
  pend(importer.scope, "g", true);
  log::CaptureSink dyn;
  f.session->handle_loaded_scc();
  EXPECT_EQ(dyn.messages(), std::vector<std::string>{"File \"i.py\", line 1, col 0 until line 1, col 4: imported symbol allowed to resolve dynamically: t.g"});
}

}  // namespace scope_test
}  // namespace
}  // namespace vorn::live
