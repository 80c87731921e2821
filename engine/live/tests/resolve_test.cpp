// Resolving names and attribute chains in live scopes, and the immutability of assigned
// values.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "live/file_module.h"
#include "live/lang_session.h"
#include "live/session.h"
#include "lpath/logical_root.h"
#include "live_fixture.h"

namespace vorn::live {
namespace {

using pgraph::ModuleCore;
using pgraph::ModuleInit;
using pgraph::SourceOffset;

// Loads child modules of one parent on demand, binding them as the Python session does.
class ChildLoader : public LangSession {
 public:
  // Fixed answers to satisfy the interface. Of the overrides, only inner and get_child_module
  // depend on the members below.
  std::optional<pgraph::ModuleCoreRef> try_load_module(const lpath::LogicalPath&, const ModuleInit&) override {
    return std::nullopt;
  }
  bool ensure_env(const pgraph::ModuleEnv&) override { return true; }
  std::string format_pos(const pgraph::SourceModuleCore&, SourceOffset) override { return ""; }
  std::string format_range(const pgraph::SourceModuleCore&, SourceOffset, SourceOffset) override { return ""; }
  Session& inner() override { return *session; }
  TestScope load_test_scope() override { return {}; }
  TestModuleResult get_module_by_test(std::string_view id) override {
    return ModuleError::not_found("no tests here", std::string(id));
  }
  void use_baseline(const pgraph::CorePGraph*) override {}
  ModuleResult get_child_module(ModuleRef parent, std::string_view name) override {
    // Recorded before the name is checked, so refused requests are listed as well and a test can
    // tell whether a second load was tried.
    asked.emplace_back(name);
    if (name != loadable) return ModuleError::not_found("no file", std::string(name));
    // The resolver expects the child to be bound to its parent by the time it gets the reference.
    // Skipping the step through unbound provokes the death test below.
    if (!unbound) child.bind_parent(*session, parent);
    return child;
  }

  // Set by Fixture, and needed before inner() or a successful load dereferences it.
  Session* session = nullptr;
  std::string loadable;
  // Starts as a null file module; the cast picks the constructor. A test that sets loadable has to
  // set this too.
  ModuleRef child{static_cast<FileModule*>(nullptr)};
  bool unbound = false;
  std::vector<std::string> asked;
};

struct Fixture : testing::Fixture {
  Fixture() {
    // Gives the builtins one name, so that lookups have something to find after the module scope
    // fails.
    builtins->core->symtable.defs.insert(&pgraph::SymbolCore::create(session->arena(), "len"));
    lang.session = session.get();
  }
  NameChain chain(std::string_view root, std::vector<std::string_view> attrs = {}) {
    return {{SourceOffset(0), SourceOffset(1)}, session->arena().intern_str(root), std::move(attrs)};
  }
  Symbol& bind(Scope& s, std::string_view name, SymbolBinding b) { return s.bind_sym(*session, true, name, b, SourceOffset(0)); }
  ResolveCtx ctx(bool silent = false) { return {*session, silent, &lang}; }
  std::string resolved(Scope& s, NameChain c, bool silent = false) {
    std::optional<SymbolBinding> b = s.resolve(c, ctx(silent));
    return b ? b->display() : "<none>";
  }

  ChildLoader lang;
};

TEST(ResolveName, ScopesBuiltinsAndFailures) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  pgraph::ScopeCore fn_core = pgraph::ScopeCore::create(f.session->arena());
  Scope& fn = f.session->new_scope(m.scope, "f", &fn_core, kScopeFunction, false);
  Symbol& v = f.bind(m.scope, "v", SymbolBinding::value(true));
  f.bind(fn, "local", SymbolBinding::value(false));
  log::CaptureSink logs;
  EXPECT_EQ(f.resolved(fn, f.chain("v")), "m.v");  // through the enclosing scope, as an alias
  // Resolving a name also marks its symbol as read, even though the lookup came from an inner
  // scope.
  EXPECT_NE(v.flags & kSymRead, 0);
  // The display names the module and the symbol but not the function between them.
  EXPECT_EQ(f.resolved(fn, f.chain("local")), "m.local");
  EXPECT_EQ(f.resolved(m.scope, f.chain("local"), true), "<broken>");  // not visible from outside
  EXPECT_EQ(f.resolved(fn, f.chain("len")), "builtins.len");
  // Silent: nothing bound, nothing logged.
  EXPECT_TRUE(logs.records().empty());
  // The silent failure above must not leave a broken definition behind, whereas the failing lookup
  // below does.
  EXPECT_FALSE(m.scope.defs.contains("local"));
  // Not silent: a warning and a broken name in the module scope.
  EXPECT_EQ(f.resolved(fn, f.chain("nowhere")), "<broken>");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "File \"m.py\", line 1, col 0 until line 1, col 1: Cannot resolve name: nowhere");
  // Bound in the module scope although the lookup started in fn.
  ASSERT_TRUE(m.scope.defs.contains("nowhere"));
  EXPECT_EQ(m.scope.defs.at("nowhere")->binding.display(), "<broken>");
}

TEST(ResolveAttr, ChainsByBinding) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  FileModule& other = f.file("o", "o.py");
  other.scope.bind_sym(*f.session, true, "val", SymbolBinding::value(true), SourceOffset(0));
  BinaryModule ext{f.binary_core("ext"), {}};
  BinaryModule dir{f.binary_core("pkgdir"), {}};
  // The flag decides what an unknown attribute means: ext, without it, accepts any name as its own
  // attribute, while pkgdir reports the name as not found.
  dir.core->flags |= pgraph::kModProjectDir;
  ext.members.emplace(f.session->arena().intern_str("sub"), SymbolBinding::module(ModuleRef::binary(&dir)));
  // A class with a method in a nested scope.
  pgraph::ScopeCore cls_core = pgraph::ScopeCore::create(f.session->arena());
  Symbol& cls = f.bind(m.scope, "C", SymbolBinding::value(false));
  Scope& body = f.session->new_scope(m.scope, "C", &cls_core, kScopeClass, true);
  // Without this link C would be an opaque value, and "meth" would resolve to some member of C
  // rather than to the method.
  cls.child_scope = &body;
  f.bind(body, "meth", SymbolBinding::value(false));
  f.bind(m.scope, "o", SymbolBinding::module(ModuleRef::file(&other)));
  f.bind(m.scope, "ext", SymbolBinding::module(ModuleRef::binary(&ext)));
  f.bind(m.scope, "broken", SymbolBinding::broken());
  f.bind(m.scope, "v", SymbolBinding::value(true));

  log::CaptureSink logs;
  struct Case {
    NameChain chain;
    std::string want;
  };
  // Once a chain leaves what is known, further attributes do not extend the text: v.real.imag is
  // still "<some member of m.v>". A broken root stays broken, and no case logs anything, although
  // the context is not silent.
  const std::vector<Case> cases = {
      {f.chain("C", {"meth"}), "m.meth"},                             // found in the class body
      {f.chain("C", {"nope"}), "<some member of m.C>"},               // unknown member of a symbol
      {f.chain("o", {"val"}), "o.val"},                               // a file module's symbol
      {f.chain("ext", {"anything"}), "ext.anything"},                 // a binary module's attribute
      {f.chain("ext", {"anything", "deeper"}), "<some member of external ext.anything>"},
      {f.chain("ext", {"sub"}), "pkgdir"},                            // a known member binding
      {f.chain("v", {"real", "imag"}), "<some member of m.v>"},       // a member stays that member
      {f.chain("broken", {"x"}), "<broken>"},
      {f.chain("len", {"x"}), "<some member of external builtins.len>"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.resolved(m.scope, c.chain), c.want) << c.want;
  EXPECT_TRUE(logs.records().empty());

  // Missing members: a project directory and a file module both log an error.
  EXPECT_EQ(f.resolved(m.scope, f.chain("ext", {"sub", "x"})), "<broken>");
  EXPECT_EQ(f.resolved(m.scope, f.chain("o", {"gone"})), "<broken>");
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message, "File \"m.py\", line 1, col 0 until line 1, col 1: Symbol not found: pkgdir.x");
  EXPECT_EQ(logs.records()[1].message, "File \"m.py\", line 1, col 0 until line 1, col 1: Symbol not found: o.gone");
  // A module with a module-level __getattr__ allows any attribute.
  other.core->allow_dyn_attrs = true;
  // The result is still broken; what changes is that the failure is logged at debug level.
  EXPECT_EQ(f.resolved(m.scope, f.chain("o", {"dyn"})), "<broken>");
  EXPECT_EQ(logs.records().back().level, log::Level::Debug);
}

TEST(ResolveAttr, LoadsAChildModuleOnDemand) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  FileModule& pkg = f.file("pkg", "pkg/__init__.py");
  FileModule& child = f.file("pkg.child", "pkg/child.py");
  child.scope.bind_sym(*f.session, true, "x", SymbolBinding::value(true), SourceOffset(0));
  f.bind(m.scope, "pkg", SymbolBinding::module(ModuleRef::file(&pkg)));
  f.lang.loadable = "child";
  f.lang.child = ModuleRef::file(&child);
  log::CaptureSink logs;
  // pkg has no "child" yet, so the loader is asked for it, binds it, and the walk goes on to x
  // inside the module just loaded.
  EXPECT_EQ(f.resolved(m.scope, f.chain("pkg", {"child", "x"})), "pkg.child.x");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "File \"m.py\", line 1, col 0 until line 1, col 1: missing full import; eagerly importing pkg.child");
  // Bound now: no second load.
  EXPECT_EQ(f.resolved(m.scope, f.chain("pkg", {"child"})), "pkg.child");
  // The single entry covers both resolutions: the second one found the binding left by the first
  // and did not ask again.
  EXPECT_EQ(f.lang.asked, std::vector<std::string>{"child"});
}

TEST(ResolveAttrDeathTest, ChildLoadedButNotBound) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  FileModule& pkg = f.file("pkg", "pkg/__init__.py");
  FileModule& child = f.file("pkg.child", "pkg/child.py");
  f.bind(m.scope, "pkg", SymbolBinding::module(ModuleRef::file(&pkg)));
  f.lang.loadable = "child";
  f.lang.child = ModuleRef::file(&child);
  // The loader now returns the child without binding it. Going on would leave the parent unaware
  // of its child, so the resolver ends the process.
  f.lang.unbound = true;
  EXPECT_DEATH(f.resolved(m.scope, f.chain("pkg", {"child"})), "Child module late resolved but not bound to parent");
}

TEST(ImmutableExpr, ValuesAndTheirNames) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  Symbol& frozen = f.bind(m.scope, "frozen", SymbolBinding::value(true));
  f.bind(m.scope, "lst", SymbolBinding::value(false));
  f.bind(m.scope, "alias", SymbolBinding::alias(&frozen));
  BinaryModule ext{f.binary_core("ext"), {}};
  f.bind(m.scope, "ext", SymbolBinding::module(ModuleRef::binary(&ext)));
  struct Case {
    ValueExpr value;
    bool want;
  };
  // A value is immutable only if it is not itself mutable and each name in it resolves to
  // something immutable, so "frozen" next to "lst" gives false. One attribute of an external
  // module is accepted, but a member of that attribute is not, and neither is a name that cannot
  // be resolved.
  const std::vector<Case> cases = {
      {ValueExpr{}, true},                                   // literals only
      {ValueExpr::mutable_value(), false},                   // a list display, a call, ...
      {ValueExpr{false, {f.chain("frozen")}}, true},
      {ValueExpr{false, {f.chain("alias")}}, true},          // followed to the value
      {ValueExpr{false, {f.chain("frozen"), f.chain("lst")}}, false},
      {ValueExpr{false, {f.chain("ext")}}, true},            // a module
      {ValueExpr{false, {f.chain("ext", {"CONST"})}}, true}, // a module's attribute
      {ValueExpr{false, {f.chain("ext", {"CONST", "x"})}}, false},
      {ValueExpr{false, {f.chain("unknown")}}, false},
  };
  // A silent context, so that the unresolvable name is neither logged nor bound in the module. The
  // index printed on failure identifies the case.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(m.scope.is_immutable_expr(cases[i].value, f.ctx(true)), cases[i].want) << i;
}

TEST(ResolveChild, DeepNestingUsesNoRecursion) {
  Fixture f;
  FileModule& m = f.file("m", "m.py");
  std::vector<pgraph::ScopeCore> cores;
  // Each scope is given the address of its core, so the vector must not reallocate while the chain
  // is built.
  cores.reserve(100000);
  Scope* s = &m.scope;
  for (int i = 0; i < 100000; ++i) {
    cores.push_back(pgraph::ScopeCore::create(f.session->arena()));
    s = &f.session->new_scope(*s, "f", &cores.back(), kScopeFunction, false);
  }
  Symbol& deep = f.bind(*s, "deep", SymbolBinding::value(false));
  // Searches downwards from the module through 100,000 nested scopes, a depth at which one stack
  // frame per level could exhaust the stack.
  EXPECT_EQ(m.scope.resolve_child("deep"), &deep);
  m.scope.set_is_test();
  // Setting the flag on the outermost scope must reach the innermost, over the same depth.
  EXPECT_TRUE(s->is_test);
}

}  // namespace
}  // namespace vorn::live
