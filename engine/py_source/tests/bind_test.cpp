// Binding the names of import statements: scopes of class and function bodies, star imports,
// members that take their symbol's binding, and names a module imports from itself.
#include <gtest/gtest.h>

#include "py_source/usage_analyzer.h"
#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::SessionFixture;
using testing::def;
using testing::matching;

std::string binding(const live::Scope& scope, std::string_view name) {
  const live::Symbol* s = def(scope, name);
  return s ? s->binding.display() : "<unbound>";
}
const live::Scope& scope_of(PyModuleRef m) { return m.as_source()->file->scope; }


TEST(BindScope, ImportsInBodiesBindInTheirScopes) {
  SessionFixture f;
  f.file("m.py",
         "class C:\n"
         "    import json as j\n"
         "    def f(self):\n"
         "        import os\n"
         "        from json import decoder\n"
         "def g():\n"
         "    import gone\n");
  f.start();
  log::CaptureSink logs;
  const live::Scope& m = scope_of(f.by_name("m"));
  ASSERT_EQ(m.children.size(), 2u);
  const live::Scope& cls = *m.children[0];
  const live::Scope& fn = *cls.children.at(0);
  const live::Scope& g = *m.children[1];
  EXPECT_EQ(cls.kind, live::kScopeClass);
  EXPECT_TRUE(cls.module_level);  // a class body outside functions runs at import
  EXPECT_EQ(fn.kind, live::kScopeFunction);
  EXPECT_FALSE(fn.module_level);
  EXPECT_EQ(binding(cls, "j"), "json");
  EXPECT_EQ(binding(fn, "os"), "os");
  EXPECT_EQ(binding(fn, "decoder"), "json");  // child lookups outside the projects give the module
  EXPECT_EQ(binding(g, "gone"), "<broken>");  // deferred, so silent
  EXPECT_EQ(def(fn, "os")->flags & live::kSymTopLevel, 0);
  for (std::string_view n : {"j", "os", "decoder", "gone"}) EXPECT_EQ(def(m, n), nullptr) << n;
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
  // Only names bound in global scopes count as assigned by the statement's unit.
  bool j_assigned = false, os_assigned = false;
  for (const auto& u : f.by_name("m").as_source()->core().units) {
    j_assigned |= u->assigns.contains(def(cls, "j")->core);
    os_assigned |= u->assigns.contains(def(fn, "os")->core);
  }
  EXPECT_TRUE(j_assigned);
  EXPECT_FALSE(os_assigned);
}

TEST(BindScope, StarImports) {
  SessionFixture f;
  f.file("src.py", "import json\nimport os as _os\nfrom json import decoder as public\n");
  f.file("opaque.py", "from json import __all__\nimport os\n");  // an __all__ without readable names
  f.file("m.py",
         "from src import *\n"
         "from opaque import *\n"
         "from json import *\n"
         "from nosuch import *\n"
         "def f():\n"
         "    from src import *\n");
  f.start();
  log::CaptureSink logs;
  const live::Scope& m = scope_of(f.by_name("m"));
  EXPECT_EQ(binding(m, "json"), "json");
  EXPECT_EQ(binding(m, "public"), "json");  // src's copy of the module binding
  EXPECT_EQ(binding(m, "_os"), "<unbound>");
  EXPECT_EQ(binding(m, "os"), "<unbound>");  // from opaque: nothing bound
  // A binary module's names come from its loader, listed in its __all__ (child lookups
  // outside the projects give the module itself).
  EXPECT_EQ(binding(m, "loads"), "json");
  EXPECT_EQ(binding(m, "JSONDecodeError"), "json");
  EXPECT_EQ(binding(m, "decoder"), "<unbound>");  // a member, but not in json's __all__
  const std::vector<std::string> errors = logs.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].ends_with(": attempting star import of non-trivial __all__ from first-party module opaque"))
      << errors[0];
  EXPECT_TRUE(errors[1].ends_with(" Cannot import from module nosuch: Module not found: get_module_by_name:nosuch"))
      << errors[1];
  EXPECT_TRUE(errors[2].ends_with(": Cannot import * from inside a function, illegal")) << errors[2];
  EXPECT_TRUE(m.children.at(0)->defs.empty());
}

TEST(BindScope, MembersTakeTheirSymbolsBinding) {
  SessionFixture f;
  f.file("n.py", "");
  f.file("m.py", "from n import __name__ as y\nimport json as j\n");
  f.file("k.py",
         "from m import y, j\n"
         "from k import __file__ as me\n");
  f.start();
  log::CaptureSink logs;
  PyModuleRef n = f.by_name("n");
  PyModuleRef m = f.by_name("m");
  const live::Scope& k = scope_of(f.by_name("k"));
  // m.y aliases n.__name__; k.y takes that alias directly, one step.
  EXPECT_EQ(binding(scope_of(m), "y"), "n.__name__");
  EXPECT_EQ(binding(k, "y"), "n.__name__");
  EXPECT_EQ(binding(k, "j"), "json");
  // At module level the imported core becomes an alias target.
  const pgraph::SymbolCore* ky = def(k, "y")->core;
  EXPECT_TRUE(ky->is_alias());
  EXPECT_EQ(*ky->alias_targets().begin(), def(scope_of(m), "y")->core);
  EXPECT_EQ(*def(scope_of(m), "y")->core->alias_targets().begin(), def(scope_of(n), "__name__")->core);
  // A module importing its own value: warned, then bound as a member of it.
  EXPECT_EQ(binding(k, "me"), "k.__file__");
  EXPECT_EQ(matching(logs, log::Level::Warning, "module importing name from itself: k.__file__").size(), 1u);
  // from-imports record no import edge; import statements do.
  EXPECT_FALSE(f.by_name("k").core().imported_mods.contains(&m.core()));
  EXPECT_TRUE(m.core().imported_mods.contains(&f.by_name("json").core()));
}

TEST(BindScope, DefinitionsOpenTheirBodies) {
  SessionFixture f;
  f.file("m.py", "class C:\n    def meth(self):\n        pass\n");
  f.start();
  const live::Scope& m = scope_of(f.by_name("m"));
  const live::Symbol* c = def(m, "C");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->flags & live::kSymDefinition, 0);
  ASSERT_EQ(c->child_scope, m.children.at(0));
  const live::Symbol* meth = def(*c->child_scope, "meth");
  ASSERT_NE(meth, nullptr);
  EXPECT_EQ(meth->child_scope, c->child_scope->children.at(0));
}

TEST(BindScope, ImportCyclesCanCloseAliasChains) {
  // Loading d leaves d.x -> b.x -> d.x: d copies a.x's binding, an alias of b.x, whose own
  // from-import made it an alias of d.x. Walks along the chain must end.
  SessionFixture f;
  f.file("d.py", "def x(): pass\nimport b\nfrom a import x\ny = x\n");
  f.file("b.py", "def x(): pass\nimport a\nfrom d import x\n");
  f.file("a.py", "from b import x\n");
  f.start();
  log::CaptureSink logs;
  PyModuleRef d = f.by_name("d");
  live::Symbol& dx = *scope_of(d).defs.at("x");
  live::Symbol& bx = *scope_of(f.by_name("b")).defs.at("x");
  ASSERT_EQ(dx.binding.display(), "b.x");
  ASSERT_EQ(bx.binding.display(), "d.x");
  EXPECT_FALSE(dx.binding.is_immutable());
  EXPECT_EQ(dx.resolve_value(), nullptr);
  EXPECT_EQ(logs.messages(log::Level::Warning), std::vector<std::string>{"Symbol alias cycle at d.x"});
  // A value use of x follows the chain to where it closes.
  live::FileModule& file = *d.as_source()->file;
  pgraph::CodeUnit* unit = &**d.as_source()->core().units.get(0);
  file.scope.queued_uses.push_back(live::QueuedUse{
      static_cast<uint8_t>(UseTag::Value), unit, {{pgraph::SourceOffset(0), pgraph::SourceOffset(1)}, "x", {}}});
  UsageAnalyzer(*d.as_source(), *f.session).resolve_pending(file.scope);
  EXPECT_EQ(unit->uncalled_refs.len(), 1u);
}

}  // namespace
}  // namespace vorn::py_source
