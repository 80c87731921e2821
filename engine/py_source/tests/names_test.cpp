// The expression side of the analysis: which names and chains are queued with which use
// context, what binds where (targets, parameters, patterns, walrus, `global`, attribute
// targets), the scopes of lambdas and comprehensions, constant `__all__` lists, and what the
// usage resolution makes of it once the load has completed.
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analysed.h"
#include "py_source/usage_analyzer.h"
#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::SessionFixture;
using testing::def;
using testing::matching;
using testing::on_stack;

std::string show(const live::NameChain& c) {
  std::string out(c.root);
  for (std::string_view a : c.attrs) out += fmt::format(".{}", a);
  return out;
}

// Records what the pass hands over, one line per event; `>` marks the scope nesting.
struct Recorder : ImportSink {
  void on_import(ImportStmt, BlockState, pgraph::CodeUnit&) override {}
  void enter_body(uint8_t kind, std::string_view name, pgraph::SourceOffset, BlockState, pgraph::CodeUnit&,
                  bool bind_name) override {
    add(fmt::format("enter {} {}{}", kind, name, bind_name ? "" : " unbound"));
    ++depth;
  }
  void exit_body() override { --depth; }
  void enter_scope(uint8_t kind, pgraph::SourceRange) override {
    add(fmt::format("enter {}", kind));
    ++depth;
  }
  void exit_scope() override { --depth; }
  void class_bases(live::ClassStmt stmt) override {
    std::string line = "bases";
    for (const live::BaseExpr& b : stmt.bases) line += " " + (b.supported ? show(b.chain) : "!" + b.text);
    add(line);
  }
  void on_use(UseTag tag, pgraph::CodeUnit&, live::NameChain chain) override {
    add(fmt::format("use {} {}", static_cast<int>(tag), show(chain)));
  }
  void bind_target(std::string_view name, bool definition, bool walrus, pgraph::SourceOffset,
                   const live::ValueExpr* value, BlockState, pgraph::CodeUnit&) override {
    std::string line = fmt::format("bind {}{}{}", name, definition ? " def" : "", walrus ? " walrus" : "");
    if (value != nullptr) {
      line += value->is_mutable ? " =mut" : " =[";
      if (!value->is_mutable) {
        for (size_t i = 0; i < value->refs.size(); ++i) line += (i ? " " : "") + show(value->refs[i]);
        line += "]";
      }
    }
    add(line);
  }
  void bind_attr_target(const live::NameChain& object, std::string_view attr, pgraph::SourceOffset, BlockState,
                        pgraph::CodeUnit&) override {
    add(fmt::format("attr {}.{}", show(object), attr));
  }
  void bind_local(std::string_view name, pgraph::SourceOffset, BlockState, pgraph::CodeUnit&) override {
    add(fmt::format("local {}", name));
  }
  void bind_global(std::string_view name, pgraph::SourceRange, pgraph::CodeUnit&) override {
    add(fmt::format("global {}", name));
  }
  void exported(const std::vector<std::string_view>& names, pgraph::SourceRange) override {
    if (names.empty()) return;
    std::string line = "all";
    for (std::string_view n : names) line += fmt::format(" {}", n);
    add(line);
  }
  void add(std::string line) { got.push_back(std::string(depth, '>') + line); }

  std::vector<std::string> got;
  size_t depth = 0;
};

std::vector<std::string> events(std::string code, PyVersion version = {}) {
  Recorder r;
  testing::Analysed a(std::move(code), version, nullptr, &r);
  return r.got;
}

using Lines = std::vector<std::string>;

TEST(Names, UsesBindingsAndScopes) {
  struct Case {
    const char* code;
    Lines want;
  };
  const Case cases[] = {
      // Targets are queued as assigned, operands with their operation; the value is recorded.
      {"x = y + 1\n", {"use 0 x", "use 2 y", "bind x =[y]"}},
      {"for i in v:\n    pass\n", {"use 6 v", "bind i =[v]"}},
      // A chain is queued once, as a whole; a call's function by the call's own context.
      {"r = a.b.c()\n", {"use 0 r", "use 3 a.b.c", "bind r =mut"}},
      {"a.b.c()\n", {"use 8 a.b.c"}},
      {"r = f().x\n", {"use 0 r", "use 3 f", "bind r =mut"}},
      // The grammar reads `[*a.b()]` as `[(*a).b()]`: the chain is a.b all the same.
      {"r = [*a.b()]\n", {"use 0 r", "use 3 a.b", "bind r =mut"}},
      {"r = (p.q)[k].s\n", {"use 0 r", "use 4 p.q", "use 2 k", "bind r =mut"}},
      // Immutable values: literals, tuples, lambdas, operators over names.
      {"t = (1, [2]) if c else -k\n", {"use 0 t", "use 2 c", "use 2 k", "bind t =[k]"}},
      {"x, *ys = z\n", {"use 0 x", "use 0 ys", "use 4 z", "bind x =[z]", "bind ys =[z]"}},
      {"o.attr = 1\nd[k] = 2\n", {"use 0 o.attr", "attr o.attr", "use 0 d", "use 2 k"}},
      {"del a, b.c\n", {"use 0 a", "bind a", "use 0 b.c", "attr b.c"}},
      {"n += 1\n", {"use 0 n", "bind n =[]"}},
      {"with open(p) as fh, lock:\n    pass\n",
       {"use 3 open", "use 4 p", "bind fh =mut", "use 2 lock"}},
      {"try:\n    pass\nexcept (E, F) as e:\n    pass\n", {"use 2 E", "use 2 F", "local e"}},
      {"assert ok, msg\nraise X from cause\n", {"use 2 ok", "use 2 msg", "use 3 X", "use 4 cause"}},
      {"s = f\"{a!r:{w}}\"\n", {"use 0 s", "use 2 a", "use 2 w", "bind s =[]"}},
      {"v = (await w, [u async for u in q])\n", {}},  // only valid in a function: checked below
      // Parameters: defaults outside, then every name bound in the function's order.
      {"@dec.x\ndef f(a, /, b: T = d, *args, c, **kw) -> R:\n    return a\n",
       {"use 3 dec.x", "use 4 d", "enter 3 f", ">local a", ">local b", ">local c", ">local args", ">local kw",
        ">use 4 a"}},
      {"h = lambda q, r=s: q + t\n",
       {"use 0 h", "enter 4", ">local q", ">local r", ">use 4 s", ">use 2 q", ">use 2 t", "bind h =[]"}},
      // Each generator has its own scope; the first iterable is visited outside them.
      {"z = [e for x in xs if c for y in x]\n",
       {"use 0 z", "enter 5", ">use 2 c", ">bind x", ">enter 5", ">>bind y", ">>use 4 e", ">use 4 x", "use 4 xs",
        "bind z =mut"}},
      {"[(n := 10) for x in r]\n", {"enter 5", ">bind x", ">bind n walrus =[]", "use 7 r"}},
      {"class C(Base[int], pkg.Mixin, mk(), *more, metaclass=M):\n    pass\n",
       {"use 4 Base", "use 2 int", "use 4 pkg.Mixin", "use 3 mk", "use 4 more", "use 4 M", "enter 2 C",
        ">bases Base pkg.Mixin !mk() !*more"}},
      {"def f():\n    global G, H\n    nonlocal_ = G\n",
       {"enter 3 f", ">global G", ">global H", ">use 0 nonlocal_", ">use 4 G", ">bind nonlocal_ =[G]"}},
      {"match p:\n    case Point(x=0, y=y1) as pt:\n        pass\n    case [a, *rest] | {'k': b, **kw}:\n        pass\n"
       "    case m.CONST | _:\n        pass\n",
       {"use 4 p", "use 2 Point", "local y1", "local pt", "local a", "local b", "use 2 m.CONST"}},
      // Nothing is bound or queued in type-checking blocks and annotations.
      {"if TYPE_CHECKING:\n    x = y\n    def g(a): pass\nv: Ann = w\n",
       {"use 2 TYPE_CHECKING", "enter 3 g unbound", "use 0 v", "use 4 w", "bind v =[w]"}},
      {"type Alias = list[int]\n", {"use 0 Alias", "use 4 list", "use 2 int", "bind Alias def =mut"}},
      // `__all__`: a display of constant strings only.
      {"__all__ = ['a', f'b', 'c' 'd']\n", {"use 0 __all__", "bind __all__ =mut", "all a b cd"}},
      {"__all__ = ['a', f'{b}']\n", {"use 0 __all__", "use 2 b", "bind __all__ =mut"}},
      {"__all__ = ('a',)\n__all__ = names\n", {"use 0 __all__", "bind __all__ =[]", "use 0 __all__", "use 4 names",
                                               "bind __all__ =[names]", "all a"}},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) continue;
    EXPECT_EQ(events(c.code), c.want) << c.code;
  }
  EXPECT_EQ(events("async def f():\n    v = (await w, [u async for u in q])\n"),
            (Lines{"enter 3 f", ">use 0 v", ">use 2 w", ">enter 5", ">>bind u", ">>use 4 u", ">use 4 q",
                   ">bind v =[]"}));
}

// Deeply nested values and targets are reduced without native recursion per level.
TEST(Names, DeepTargetsAndValues) {
  const int n = 1000;
  std::string code = "x = " + std::string(n, '(') + "a" + std::string(n, ')') + " + " + std::string(n, '-') + "b\n";
  Lines got = events(code);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "bind x =[b a]");
}



TEST(Names, BindInTheirScopes) {
  SessionFixture f;
  f.file("m.py",
         "[(n := 10) for x in range(3)]\n"
         "def g(p):\n"
         "    global G\n"
         "    G = p\n"
         "class C:\n"
         "    y = 1\n"
         "C.z = 2\n");
  f.start();
  const live::Scope& m = f.by_name("m").as_source()->file->scope;
  ASSERT_NE(def(m, "n"), nullptr);  // the walrus binds outside the comprehension
  EXPECT_EQ(def(m, "x"), nullptr);
  ASSERT_EQ(m.children.size(), 3u);
  const live::Scope& comp = *m.children[0];
  EXPECT_EQ(comp.kind, live::kScopeComprehension);
  EXPECT_FALSE(comp.module_level);
  EXPECT_NE(def(comp, "x"), nullptr);
  const live::Scope& g = *m.children[1];
  ASSERT_NE(def(m, "G"), nullptr);
  EXPECT_EQ(g.global_decls.at("G"), def(m, "G"));
  EXPECT_NE(def(g, "p"), nullptr);
  EXPECT_EQ(def(g, "p")->flags & live::kSymTopLevel, 0);  // bound outside top level
  const live::Scope& cls = *m.children[2];
  EXPECT_NE(def(cls, "z"), nullptr);  // an attribute target in a class of this module
}

TEST(Names, ForeignAttributeTargetsAndAll) {
  SessionFixture f;
  f.file("mod.py", "a = 1\n");
  f.file("pkg/__init__.py", "__all__ = ['sub', 'x', 'missing']\nx = 1\n");
  f.file("pkg/sub.py", "");
  f.file("m.py",
         "import mod\n"
         "import pkg\n"
         "mod.attr = 1\n"
         "def f():\n"
         "    mod.other = 2\n");
  f.start();
  log::CaptureSink logs;
  PyModuleRef m = f.by_name("m");
  (void)m;
  const live::Scope& mod = f.by_name("mod").as_source()->file->scope;
  EXPECT_NE(def(mod, "attr"), nullptr);
  EXPECT_EQ(def(mod, "other"), nullptr);  // ignored inside a function body
  EXPECT_EQ(matching(logs, log::Level::Warning, "Assigning foreign symbol mod.attr, ignoring=false").size(), 1u);
  EXPECT_EQ(matching(logs, log::Level::Warning, "Assigning foreign symbol mod.other, ignoring=true").size(), 1u);
  // `__all__`: a defined name is marked, a submodule loaded, a missing name reported.
  const live::Scope& pkg = f.by_name("pkg").as_source()->file->scope;
  EXPECT_NE(def(pkg, "x")->core->flags & pgraph::kSymbolInAll, 0);
  EXPECT_TRUE(f.session->find_module("pkg.sub").has_value());
  EXPECT_EQ(matching(logs, log::Level::Warning, "__all__ contains name 'missing' which is not defined").size(), 1u);
}

// What the usage resolution records once real analysis has filled the scopes.
TEST(Names, UsageOfAnalysedModules) {
  SessionFixture f;
  f.file("lib.py", "import json\n");
  f.file("m.py",
         "import json\n"
         "lit = 1\n"
         "mixed = 1\n"
         "mixed = len([])\n"
         "via = lit + 2\n"
         "lst = []\n"
         "callbacks = []\n"
         "def handler(): pass\n"
         "callbacks.append(handler)\n"
         "def mutate():\n"
         "    lst.append(1)\n"
         "class Base: pass\n"
         "class C(Base[int]): pass\n"
         "def make_base(): return Base\n"
         "class D(make_base()): pass\n");
  f.file("test_m.py",
         "from m import lst, Base\n"
         "class TestX(Base):\n"
         "    def test_a(self):\n"
         "        print(lst)\n");
  f.start();
  log::CaptureSink logs;
  PySourceModule& m = *f.by_name("m").as_source();
  const live::Scope& s = m.file->scope;
  EXPECT_NE(def(s, "lit")->flags & live::kSymImmutable, 0);
  EXPECT_EQ(def(s, "mixed")->flags & live::kSymImmutable, 0);
  EXPECT_EQ(def(s, "via")->flags & live::kSymImmutable, 0);  // a value binding is never immutable
  EXPECT_NE(def(s, "json")->flags & live::kSymImmutable, 0);  // imported only
  EXPECT_EQ(def(s, "lst")->flags & live::kSymImmutable, 0);
  // lst.append(1) in a function: an ambiguous write of lst by the function's unit.
  ASSERT_EQ(m.file->ambiguous_writes.size(), 2u);
  std::vector<std::string> writes;
  for (const auto& [sym, unit] : m.file->ambiguous_writes) writes.push_back(std::string(sym->name()));
  EXPECT_EQ(writes, (std::vector<std::string>{"callbacks", "lst"}));
  // A function passed as a value is referenced, not used.
  const pgraph::CodeUnit* cb_unit = nullptr;
  for (const auto& u : m.core().units)
    if (u->uncalled_refs.contains(def(s, "handler")->core)) cb_unit = &*u;
  ASSERT_NE(cb_unit, nullptr);
  EXPECT_FALSE(cb_unit->uses.contains(def(s, "handler")->core));
  EXPECT_TRUE(cb_unit->uses.contains(def(s, "callbacks")->core));
  // Bases: a subscripted base links; a call is not supported.
  const live::Scope* base = def(s, "Base")->child_scope;
  const live::Scope* c = def(s, "C")->child_scope;
  ASSERT_TRUE(base && c);
  EXPECT_EQ(c->bases, (std::vector<live::Scope*>{const_cast<live::Scope*>(base)}));
  EXPECT_TRUE(def(s, "D")->child_scope->bases.empty());
  // A test class of a test module makes its base a test scope; a test function's use of a
  // list records no ambiguous write.
  PySourceModule& t = *f.by_name("test_m").as_source();
  EXPECT_TRUE(base->is_test);
  EXPECT_TRUE(t.file->ambiguous_writes.empty());
}

// State a project function leaves for the tests after it: what it fills, sets or rebinds
// outside itself is among its `assigns`, flagged as state; reads, copies and a test module's
// own writes are not.
TEST(Names, FunctionsWritingState) {
  SessionFixture f;
  f.file("m.py",
         "def cached_property(f): return f\n"
         "_INSTANCE = []\n"
         "_CACHE = {}\n"
         "_TABLE = None\n"
         "LIMIT = 3\n"
         "SEEN = []\n"
         "def load(): return LIMIT\n"
         "def get():\n"
         "    if not _INSTANCE: _INSTANCE.append(load())\n"
         "    return _INSTANCE[0]\n"
         "def scaled(n):\n"
         "    return _CACHE.setdefault(n, n * LIMIT)\n"
         "def store(n):\n"
         "    _CACHE[n] = n\n"
         "def table():\n"
         "    global _TABLE\n"
         "    _TABLE = {}\n"
         "def get_instance():\n"
         "    get_instance._cached = 1\n"
         "class Registry:\n"
         "    _names = None\n"
         "    @classmethod\n"
         "    def names(cls):\n"
         "        cls._names = []\n"
         "    @classmethod\n"
         "    def more(cls):\n"
         "        cls._more.append(1)\n"
         "    @cached_property\n"
         "    def system(self): return LIMIT\n"
         "    def local(self):\n"
         "        seen = set()\n"
         "        def add(k): seen.add(k)\n"
         "        self._names = []\n"
         "def reader(): return _INSTANCE[0] + LIMIT\n"
         "def copies(): return _INSTANCE.clear()\n"
         "def local():\n"
         "    _TABLE = {}\n"
         "def register():\n"
         "    Registry._names = []\n"
         "def memo(f):\n"
         "    f.memo = None\n"
         "    def g(n):\n"
         "        if f.memo is None: f.memo = n\n"
         "        return f.memo\n"
         "    return g\n"
         "def build():\n"
         "    obj = Registry()\n"
         "    obj.extra = 1\n"
         "def memoize(f):\n"
         "    seen = {}\n"
         "    def g(k):\n"
         "        seen[k] = f(k)\n"
         "        return seen[k]\n"
         "    return g\n");
  f.file("test_m.py",
         "import m\n"
         "def test_x():\n"
         "    m.SEEN.append(1)\n");
  f.start();
  PySourceModule& m = *f.by_name("m").as_source();
  // The flagged names each unit assigns, by the unit's first line.
  auto state = [&](uint32_t line) {
    const pgraph::CodeUnit* at = nullptr;
    for (const auto& u : m.core().units)
      if (u->start_line <= line) at = &*u;
    std::vector<std::string> out;
    for (const pgraph::SymbolCore* s : at->assigns)
      if ((s->flags & pgraph::kSymbolState) != 0) out.emplace_back(s->name);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Names = std::vector<std::string>;
  const struct {
    uint32_t line;
    Names written;
  } cases[] = {
      {7, {}},                  // load: reads LIMIT
      {8, {"_INSTANCE"}},       // a container filled with append
      {11, {"_CACHE"}},         // setdefault, in an expression
      {13, {"_CACHE"}},         // a subscript store
      {15, {"_TABLE"}},         // a global rebound
      {18, {"get_instance"}},   // an attribute set on the function itself
      {23, {"_names"}},         // cls.<class-level name> = …
      {26, {"Registry"}},       // cls.<name the body does not bind>.append(…): the class
      {29, {"system"}},         // a cached_property stores under its own name
      {30, {}},                 // self.<name> = …: the instance's own; a method's closure over its local
      {34, {}},                 // reads only
      {35, {}},                 // a method that removes, storing nothing computed
      {36, {}},                 // a local of the same name
      {38, {"_names"}},         // a class-level name set through the class's name
      {40, {"memo"}},           // an attribute of a closed-over function: the enclosing one's
      {46, {}},                 // an attribute of a local object
      {49, {"memoize"}},        // a store into a closed-over dict
  };
  for (const auto& c : cases) EXPECT_EQ(state(c.line), c.written) << "line " << c.line;
  const live::Scope& s = m.file->scope;
  EXPECT_EQ(def(s, "SEEN")->core->flags & pgraph::kSymbolState, 0);  // written by a test only
  EXPECT_EQ(def(s, "LIMIT")->core->flags & pgraph::kSymbolState, 0);
  EXPECT_EQ(def(s, "load")->core->flags & pgraph::kSymbolState, 0);
}

TEST(Names, UnsupportedBaseIsLogged) {
  SessionFixture f;
  f.file("m.py", "def make_base(): pass\nclass D(make_base()): pass\n");
  f.start();
  log::CaptureSink logs;
  (void)f.by_name("m");
  EXPECT_EQ(matching(logs, log::Level::Debug, "Unsupported base class expression type").size(), 1u);
}

// Usage resolution runs once, at the end of the outermost load, for the modules in the order
// their cycles completed.
TEST(Names, UsageOrderFollowsCompletion) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    Lines order;
  };
  const Case cases[] = {
      // A chain: C completes first, then B, then A.
      {{{"a.py", "import b\nundefined_a\n__all__ = ['zz']\n"},
        {"b.py", "import c\nundefined_b\n"},
        {"c.py", "undefined_c\n"}},
       {"__all__ contains name 'zz'", "undefined_c", "undefined_b", "undefined_a"}},
      // A cycle completes as one component, last visited first.
      {{{"a.py", "import b\nundefined_a\n__all__ = ['zz']\n"}, {"b.py", "import a\nundefined_b\n"}},
       {"__all__ contains name 'zz'", "undefined_b", "undefined_a"}},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    for (const auto& [rel, text] : c.files) f.file(rel, text);
    f.start();
    log::CaptureSink logs;
    (void)f.by_name("a");
    Lines got;
    for (const std::string& m : logs.messages(log::Level::Warning)) {
      for (const std::string& want : c.order)
        if (m.find(want) != std::string::npos) got.push_back(want);
    }
    EXPECT_EQ(got, c.order) << c.files[0].second;
  }
}

// A module first loaded while uses are resolved (a child module used but never imported in
// full) still gets its deferred imports bound and its uses resolved, and later loads are
// outermost loads again.
TEST(Names, ModulesLoadedByResolutionAreFinished) {
  SessionFixture f;
  f.file("pkg/__init__.py", "");
  f.file("pkg/sub.py", "def g():\n    import other\n");
  f.file("other.py", "");
  f.file("a.py", "import pkg\npkg.sub.g()\n");
  f.file("b.py", "def h():\n    import other\n");
  f.start();
  (void)f.by_name("a");
  PySourceModule& sub = *f.by_name("pkg.sub").as_source();
  EXPECT_TRUE(f.session->pending_modules.empty());
  EXPECT_TRUE(f.session->deferred_imports.empty());
  const live::Scope& g = *sub.file->scope.children.at(0);
  EXPECT_NE(def(g, "other"), nullptr);
  PySourceModule& b = *f.by_name("b").as_source();
  EXPECT_NE(def(*b.file->scope.children.at(0), "other"), nullptr);
  EXPECT_TRUE(f.session->pending_modules.empty());
}

// A cycle closed through a module that an unfinished cycle left on the stack above the
// importer: every module completes, in one component, and nothing stays on the stack.
TEST(Names, CyclesThroughUnfinishedModulesComplete) {
  SessionFixture f;
  f.file("a.py", "import b\nimport d\n");
  f.file("b.py", "import c\n");
  f.file("c.py", "import a\n");
  f.file("d.py", "import b\ndef f():\n    import e\n");
  f.file("e.py", "");
  f.start();
  log::CaptureSink logs;
  (void)f.by_name("a");
  EXPECT_TRUE(f.session->tarjan_stack.empty());
  EXPECT_TRUE(f.session->pending_modules.empty());
  for (std::string_view n : {"a", "b", "c", "d"})
    EXPECT_EQ(f.by_name(n).as_source()->file->state, live::ModuleState::CodeLoaded) << n;
  EXPECT_EQ(matching(logs, log::Level::Debug, "Circular imports resolved (4 nodes)").size(), 1u);
  // The deferred import of d ran at the end of the load.
  EXPECT_NE(def(*f.by_name("d").as_source()->file->scope.children.at(0), "e"), nullptr);
}

// Submodules named by `__all__` and child modules met by attribute targets are analysed at
// once, nested: a chain of them stops nesting at the analysis cap instead of the stack.
TEST(Names, EagerLoadsStopAtTheNestingCap) {
  SessionFixture f;
  const int n = 600;
  std::string dir;
  for (int i = 0; i < n; ++i) {
    dir += "p/";
    f.file(dir + "__init__.py", "__all__ = ['p']\nimport sys\nsys.x = 1\n");
  }
  PySession& s = f.start();
  log::CaptureSink logs;
  on_stack(6 << 20, [&] { f.by_name("p"); });
  EXPECT_TRUE(s.tarjan_stack.empty());
  EXPECT_EQ(matching(logs, log::Level::Debug, "not loaded at the analysis nesting cap").size(), 1u);
  EXPECT_TRUE(s.find_module("p.p.p").has_value());
}

}  // namespace
}  // namespace vorn::py_source
