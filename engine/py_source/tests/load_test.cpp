// What a load binds (module names of import statements, pending from-imports), the nesting
// cap, module chains and cycles far deeper than the cap on a small stack, the session lock,
// the stored-graph loader and the settings file.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::error_text;
using testing::SessionFixture;
using testing::on_stack;

// Keeps the records of exactly this level, in the order they were logged, so tests can check both
// the number and the sequence.
std::vector<std::string> messages_at(const log::CaptureSink& logs, log::Level level) {
  std::vector<std::string> out;
  for (const log::Record& r : logs.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

// Finds a module-level name, or null when the module does not have it. The module must be a source
// module, since its file is read without a check.
const live::Symbol* def(PyModuleRef m, std::string_view name) {
  const auto& defs = m.as_source()->file->scope.defs;
  auto it = defs.find(name);
  return it == defs.end() ? nullptr : it->second;
}

// Keeps two cases apart: "<unbound>" means the module has no such symbol, while a symbol whose
// import failed displays as "<broken>".
std::string binding(PyModuleRef m, std::string_view name) {
  const live::Symbol* s = def(m, name);
  return s ? s->binding.display() : "<unbound>";
}

// One module holds each form of import statement, so a single load shows which name is bound to
// which module and what gets logged.
TEST(LoadBinding, ImportStatementsBindModules) {
  SessionFixture f;
  f.file("a/__init__.py");
  f.file("a/b.py");
  f.file("m.py",
         "import a.b\n"
         "import a.b as ab\n"
         "import a.nosuch\n"
         "import json as j\n"
         "import gone\n"
         "def f():\n"
         "    import gone_too\n"
         "if __name__ == '__main__':\n"
         "    import also_gone\n"
         "class C:\n"
         "    import json as in_class\n");
  f.start();
  // Set up before the first load, because the import messages are produced while m is loaded.
  log::CaptureSink logs;
  PyModuleRef m = f.by_name("m");
  // A plain import of a.b binds only the first part, a. With an alias the name is bound to the
  // child module itself.
  EXPECT_EQ(binding(m, "a"), "a");
  EXPECT_EQ(binding(m, "ab"), "a.b");
  EXPECT_EQ(binding(m, "j"), "json");
  EXPECT_EQ(binding(m, "gone"), "<broken>");
  EXPECT_EQ(binding(m, "gone_too"), "<unbound>");  // the function's own name
  EXPECT_EQ(binding(m, "also_gone"), "<broken>");  // deferred: bound at the end, silently
  EXPECT_EQ(binding(m, "in_class"), "<unbound>");  // the class body's own name
  // The name exists, but it is not marked top-level, because the guarded block does not run when
  // the module is imported.
  EXPECT_EQ((def(m, "also_gone")->flags & live::kSymTopLevel), 0);
  // A child missing from a package found is an error; a top-level name found nowhere is a
  // module this platform lacks (`import msvcrt`), told at info level only.
  const auto errors = messages_at(logs, log::Level::Error);
  // Of the failing imports only a.nosuch is an error: its parent a was found, so the missing child
  // is a real fault.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(" Cannot import module a.nosuch: Module not found: get_child_module:a.nosuch"))
      << errors[0];
  const auto infos = messages_at(logs, log::Level::Info);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& text) {
                            return text.ends_with(" Cannot import module gone: Module not found: get_module_by_name:gone");
                          }),
            1);
  // Edges only to the modules the statements name.
  const auto& imported = m.core().imported_mods;
  // The sets hold pointers to module cores. Importing a.b records an edge to the child and none to
  // its parent a.
  EXPECT_TRUE(imported.contains(&f.by_name("a.b").core()));
  EXPECT_FALSE(imported.contains(&f.by_name("a").core()));
  EXPECT_TRUE(imported.contains(&f.by_name("json").core()));
  // The unit of the statement assigns the names.
  const pgraph::CodeUnit& u0 = **m.as_source()->core().units.get(0);
  EXPECT_TRUE(u0.assigns.contains(def(m, "a")->core));
}

TEST(LoadBinding, FromImportsAndPendingNames) {
  SessionFixture f;
  // The second line takes json from x, where it is an imported module. The name is then bound to
  // that module directly and not to a symbol of x.
  f.file("pkg/__init__.py", "from . import x\nfrom .x import json\n");
  f.file("pkg/x.py", "import json\n");
  // The modules a and b import each other, and a imports json only after b. While b is loading, a
  // has no json yet, so the name has to wait.
  f.file("a.py", "import b\nimport json\n");
  f.file("b.py",
         "from a import json\n"
         "from a import nothing_here\n"
         "from ..up import z\n"
         "from os import path, not_a_member\n");
  f.start();
  log::CaptureSink logs;
  PyModuleRef pkg = f.by_name("pkg");
  EXPECT_EQ(binding(pkg, "x"), "pkg.x");  // the child module
  EXPECT_EQ(binding(pkg, "json"), "json");  // a copy of x's module binding
  // The order matters: a must be loaded first so that b runs in the middle of it. Starting from b
  // would complete a before b asks for json, and nothing would be pending.
  f.by_name("a");
  PyModuleRef b = f.by_name("b");
  // json did not exist in a while the cycle loaded; rebound when it completed.
  EXPECT_EQ(binding(b, "json"), "json");
  EXPECT_EQ(binding(b, "nothing_here"), "<broken>");
  EXPECT_EQ(binding(b, "z"), "<broken>");
  // Child lookups below a module outside the projects give that module.
  EXPECT_EQ(binding(b, "not_a_member"), "os");
  const auto errors = messages_at(logs, log::Level::Error);
  // Only the relative import past the top and the name missing from a are errors. The missing
  // member of os is not one, because os lies outside the project.
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find(" Cannot import from module : Module not found: relative import beyond top-level package:..up"),
            std::string::npos)
      << errors[0];
  EXPECT_TRUE(errors[1].ends_with(": Imported symbol not found (always-executed import): a.nothing_here")) << errors[1];
  // Names that could not be resolved leave the list too. They end as broken and are not kept for
  // another try.
  EXPECT_TRUE(f.session->live->pending_imports.empty());
}

// Names every module has (`__doc__`, `__spec__`, …) resolve; so do names a module binds
// through `globals()`, to a symbol the units calling it assign: readers depend on them.
TEST(LoadBinding, ModuleDundersAndNamesBoundThroughGlobals) {
  SessionFixture f;
  f.file("pkg/__init__.py", "from .tz import __doc__, __spec__\n");
  f.file("pkg/tz.py", "\"\"\"Time zones.\"\"\"\n");
  // The loop binds three names that appear in no assignment. One is imported by name, one is read
  // as an attribute from another module, and one is read by a function of the module itself.
  const std::string stats_text =
      "def _make(n):\n    return n\nfor _n in ('mode', 'mean', 'median'):\n    globals()[_n] = _make(_n)\n"
      "def first():\n    return median\n";
  f.file("stats.py", stats_text);
  f.file("user.py", "import stats\nfrom stats import mode\ndef f():\n    return stats.mean\n");
  // This module does not touch its namespace dynamically, so a missing name in it remains an
  // error.
  f.file("plain.py", "x = 1\n");
  f.file("user2.py", "from plain import y\n");
  f.start();
  log::CaptureSink logs;
  PyModuleRef pkg = f.by_name("pkg");
  EXPECT_EQ(binding(pkg, "__doc__"), "pkg.tz.__doc__");
  EXPECT_EQ(binding(pkg, "__spec__"), "pkg.tz.__spec__");
  PyModuleRef user = f.by_name("user");
  PyModuleRef stats = f.by_name("stats");
  EXPECT_EQ(binding(user, "mode"), "stats.mode");
  // Finds the loop statement by its position in the text. The first occurrence of for is the loop
  // itself, so the text above must not gain an earlier one.
  const pgraph::CodeUnit* loop =
      stats.as_source()->file->unit_at_pos(pgraph::SourceOffset(static_cast<uint32_t>(stats_text.find("for"))));
  ASSERT_NE(loop, nullptr);
  for (const char* name : {"mode", "mean", "median"}) {
    SCOPED_TRACE(name);
    const live::Symbol* s = def(stats, name);
    ASSERT_NE(s, nullptr);
    // The loop is what creates the names, so a change to it has to reach the code that reads any
    // of them.
    EXPECT_TRUE(loop->assigns.contains(s->core));
  }
  // The readers use the symbols: an attribute of the module, a name of the module itself.
  const pgraph::CodeUnit& reader = **user.as_source()->core().units.get(user.as_source()->core().units.len() - 1);
  EXPECT_TRUE(reader.uses.contains(def(stats, "mean")->core));
  const pgraph::CodeUnit& own = **stats.as_source()->core().units.get(stats.as_source()->core().units.len() - 1);
  EXPECT_TRUE(own.uses.contains(def(stats, "median")->core));
  // A module that never calls globals() keeps the fault.
  f.by_name("user2");
  const auto errors = messages_at(logs, log::Level::Error);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].ends_with(": Imported symbol not found (always-executed import): plain.y")) << errors[0];
}

// A module-level statement that writes the module's namespace through `locals()`, `globals()`,
// `vars()` or `exec` assigns the module's `__dict__` (the walk then takes the whole namespace
// as changed) and binds the names others read of the module; a call with a namespace of its
// own, or one inside a function, does neither.
TEST(LoadBinding, ModuleLevelNamespaceWritersAssignTheModulesDict) {
  // The flag tells whether the statement writes the module's own namespace. When it does, the unit
  // must assign both the dictionary symbol and the name add.
  struct Case {
    const char* statement;
    bool writes;
  } cases[] = {
      {"locals().update({n: 1 for n in NAMES})", true},
      {"globals().update({n: 1 for n in NAMES})", true},
      {"vars()['add'] = 1", true},
      {"exec('add = 1')", true},
      {"vars(NAMES)", false},
      {"exec('add = 1', {})", false},
      {"def f():\n    locals().update({'add': 1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    SessionFixture f;
    const std::string text = fmt::format("NAMES = ['add']\n{}\n", c.statement);
    f.file("ops.py", text);
    f.file("user.py", "import ops\ndef f():\n    return ops.add\n");
    f.start();
    // The load of user comes first because its use of ops.add is what asks for a name that no
    // statement binds literally.
    f.by_name("user");
    PyModuleRef ops = f.by_name("ops");
    // The tested statement starts right after the first newline. For the last case this is the
    // function definition, whose body writes only when called.
    const pgraph::CodeUnit* stmt =
        ops.as_source()->file->unit_at_pos(pgraph::SourceOffset(static_cast<uint32_t>(text.find('\n') + 1)));
    ASSERT_NE(stmt, nullptr);
    const live::Symbol* dict = def(ops, "__dict__");
    // The dictionary symbol exists in every case; only whether the statement assigns it differs.
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(stmt->assigns.contains(dict->core), c.writes);
    // When the statement writes nothing, the name may be absent or may exist without being
    // assigned by this unit. Both count as no write.
    const live::Symbol* add = def(ops, "add");
    EXPECT_EQ(add != nullptr && stmt->assigns.contains(add->core), c.writes);
  }
}

// Code that holds a project module object reads its `__dict__`: the names a namespace writer
// binds are read through it (`vars(m)`, `getattr(m, name)`), and a package's through the
// submodules it holds. A name read through the module is a use of that name alone.
TEST(LoadBinding, ModuleObjectReadsItsDict) {
  SessionFixture f;
  f.file("pkg/__init__.py", "from . import ops\n");
  f.file("pkg/ops.py", "locals().update({'add': 1})\n");
  // Each function reads a module in one way, and the table below gives what its unit must use. The
  // functions are found by searching for their headers, so each header may occur only once.
  const std::string text =
      "import pkg\nfrom pkg import ops as cop\n"
      "def by_alias():\n    return vars(cop)\n"
      "def by_chain():\n    return getattr(pkg.ops, 'add')\n"
      "def by_package():\n    return dir(pkg)\n"
      "def by_name():\n    return pkg.ops.add\n"
      "def plain():\n    return 1\n"
      "def by_object(o):\n    return vars(o)\n"
      "import operator\n"
      "def by_external():\n    return vars(operator)\n";
  f.file("user.py", text);
  f.start();
  PyModuleRef user = f.by_name("user");
  PyModuleRef pkg = f.by_name("pkg");
  PyModuleRef ops = f.by_name("pkg.ops");
  // Both modules have a dictionary symbol, also pkg, which writes its namespace nowhere.
  const pgraph::SymbolCore* ops_dict = def(ops, "__dict__")->core;
  const pgraph::SymbolCore* pkg_dict = def(pkg, "__dict__")->core;
  // any: the unit may read any class-level name (`vars` of an object that is no module)
  const struct {
    const char* function;
    bool ops, pkg, any;
  } cases[] = {
      {"def by_alias", true, false, false}, {"def by_chain", true, false, false},
      {"def by_package", false, true, false}, {"def by_name", false, false, false},
      {"def plain", false, false, false},   {"def by_object", false, false, true},
      {"def by_external", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const pgraph::CodeUnit* u =
        user.as_source()->file->unit_at_pos(pgraph::SourceOffset(static_cast<uint32_t>(text.find(c.function))));
    ASSERT_NE(u, nullptr);
    // The set is keyed by non-const pointers, so the cast is only there for the lookup and nothing
    // is changed.
    EXPECT_EQ(u->uses.contains(const_cast<pgraph::SymbolCore*>(ops_dict)), c.ops);
    EXPECT_EQ(u->uses.contains(const_cast<pgraph::SymbolCore*>(pkg_dict)), c.pkg);
    // The marker must appear exactly once when the object is unknown. A module outside the project
    // is known to be a module, so it does not set it.
    EXPECT_EQ(std::ranges::count(u->attr_names, pgraph::kAnyAttrKey), c.any ? 1 : 0);
  }
  const pgraph::CodeUnit* by_name =
      user.as_source()->file->unit_at_pos(pgraph::SourceOffset(static_cast<uint32_t>(text.find("def by_name"))));
  const live::Symbol* add = def(ops, "add");
  ASSERT_NE(add, nullptr);
  // The exact counterpart of the empty row for by_name in the table: reading pkg.ops.add uses the
  // symbol add and leaves the dictionaries alone.
  EXPECT_TRUE(by_name->uses.contains(add->core));
}

// A class-level name is read only by code naming the attribute when nothing else can read
// the class body: no decorator, no metaclass, and bases that are project classes of the same
// kind or plain builtins. Dunder names the interpreter reads by itself.
TEST(LoadBinding, ClassLevelNamesReadByNameOnly) {
  SessionFixture f;
  // A plain class in a module of its own, so that Sub below has a project base that lives in
  // another file.
  f.file("base.py", "class Base:\n    LIMIT = 1\n");
  f.file("test_user.py", "class TestPlain:\n    pytestmark = []\n");
  f.file("user.py",
         "import enum\nfrom base import Base\n"
         "def deco(c):\n    return c\n"
         "class Meta(type):\n    pass\n"
         "class Plain:\n    X = 1\n    __slots__ = ()\n"
         "class Sub(Base, object):\n    X = 1\n"
         "class Err(ValueError):\n    X = 1\n"
         "@deco\nclass Decorated:\n    X = 1\n"
         "class WithMeta(metaclass=Meta):\n    X = 1\n"
         "class External(enum.Enum):\n    X = 1\n"
         "class BelowOpen(WithMeta):\n    X = 1\n");
  f.start();
  PyModuleRef user = f.by_name("user");
  PyModuleRef base = f.by_name("base");
  PyModuleRef test_user = f.by_name("test_user");
  // Looks a name up in the class body and reports whether its symbol carries the flag for names
  // read by name only. The two bracketed results keep a missing class or name from passing as an
  // answer.
  auto by_name = [](PyModuleRef m, std::string_view cls, std::string_view name) {
    const live::Symbol* c = def(m, cls);
    if (c == nullptr || c->child_scope == nullptr) return std::string("<no class>");
    const live::Symbol* s = testing::def(*c->child_scope, name);
    if (s == nullptr) return std::string("<unbound>");
    return std::string((s->core->flags & pgraph::kSymbolReadByName) != 0 ? "by name" : "whole class");
  };
  EXPECT_EQ(by_name(base, "Base", "LIMIT"), "by name");
  EXPECT_EQ(by_name(test_user, "TestPlain", "pytestmark"), "whole class");  // the test framework reads it
  // Sub and Err keep the narrow rule because their bases are a plain project class and builtins.
  // BelowOpen has no metaclass of its own but inherits from WithMeta, and so loses it.
  const struct {
    const char* cls;
    const char* name;
    const char* want;
  } cases[] = {
      {"Plain", "X", "by name"},          {"Plain", "__slots__", "whole class"},
      {"Sub", "X", "by name"},            {"Err", "X", "by name"},
      {"Decorated", "X", "whole class"},  {"WithMeta", "X", "whole class"},
      {"External", "X", "whole class"},   {"BelowOpen", "X", "whole class"},
  };
  for (const auto& c : cases) EXPECT_EQ(by_name(user, c.cls, c.name), c.want) << c.cls << "." << c.name;
}

TEST(LoadNesting, CapDefersImportsToTheEndOfTheLoad) {
  for (bool cycle : {false, true}) {
    SCOPED_TRACE(cycle ? "cycle" : "chain");
    SessionFixture f;
    const int n = 10;
    for (int i = 0; i < n; ++i) {
      // In the chain the last module has no successor, while in the cycle it leads back to m0. The
      // first form ends with a module that holds a plain assignment.
      const int next = i + 1 < n ? i + 1 : (cycle ? 0 : -1);
      f.file(fmt::format("m{}.py", i), next >= 0 ? fmt::format("import m{}\n", next) : "x = 1\n");
    }
    PySession& s = f.start();
    // Far below the ten nested imports, so the load of m0 has to put some of them off and finish
    // them at its end.
    s.max_analysis_depth = 3;
    log::CaptureSink logs;
    f.by_name("m0");
    for (int i = 0; i < n; ++i) {
      PyModuleRef m = f.by_name(fmt::format("m{}", i));
      EXPECT_EQ(m.as_source()->file->state, live::ModuleState::CodeLoaded);
      if (i + 1 < n || cycle) {
        // A deferred import must leave the same binding as one done at once: m0 binds m1, and in
        // the cycle m9 binds m0.
        EXPECT_EQ(binding(m, fmt::format("m{}", (i + 1) % n)), fmt::format("m{}", (i + 1) % n));
      }
    }
    // The queue is drained and the depth counter is back at zero, so the next load starts with the
    // full allowance.
    EXPECT_TRUE(s.deferred_imports.empty());
    EXPECT_EQ(s.live->analysis_depth, 0u);
    // Capped imports break the cycle into several components.
    for (const std::string& m : logs.messages()) EXPECT_FALSE(m.starts_with("Circular imports resolved (10")) << m;
  }
}

// One load reaches 2000 modules. If each import nested on the native stack the recursion would be
// far deeper than the stack given below allows.
TEST(LoadNesting, TwoThousandModulesOnASmallStack) {
  for (bool cycle : {false, true}) {
    SCOPED_TRACE(cycle ? "cycle" : "chain");
    SessionFixture f;
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
      const int next = (i + 1) % n;
      // Each module imports the next one twice, once as a module and once for a name in it, so
      // both kinds of deferred import are exercised.
      f.file(fmt::format("m{}.py", i),
             i + 1 < n || cycle ? fmt::format("import m{}\nfrom m{} import __name__ as n\n", next, next) : "x = 1\n");
    }
    PySession& s = f.start();
    log::CaptureSink logs;
    // Runs the load on a stack of 6 MiB. Only the load needs it, and the checks follow on the
    // normal stack.
    on_stack(6 << 20, [&] { f.by_name("m0"); });
    size_t loaded = 0, bound = 0;
    for (int i = 0; i < n; ++i) {
      // Looks up without loading. Loading by name here would bring in a module that the first load
      // had missed and hide the fault.
      std::optional<PyModuleRef> m = s.find_module(fmt::format("m{}", i));
      if (!m) continue;
      loaded += m->as_source()->file->state == live::ModuleState::CodeLoaded;
      // Counts a module only when both statements took effect: the module name is bound to the
      // next module, and n is an alias of a symbol in it.
      bound += binding(*m, fmt::format("m{}", (i + 1) % n)) == fmt::format("m{}", (i + 1) % n) &&
               def(*m, "n") != nullptr && def(*m, "n")->binding.get<live::SymbolBinding::Alias>() != nullptr;
    }
    EXPECT_EQ(loaded, size_t(n));
    // The last module of the chain imports nothing, so one binding fewer is expected there.
    EXPECT_EQ(bound, size_t(cycle ? n : n - 1));
    // Anything left on the stack would be a module whose import cycle was never closed.
    EXPECT_TRUE(s.tarjan_stack.empty());
    EXPECT_TRUE(logs.messages(log::Level::Error).empty()) << logs.messages(log::Level::Error)[0];
  }
}

TEST(SessionLock, ReentersAndBlocksOtherThreads) {
  SessionFixture f;
  f.start();
  // The session moves into the shared owner, so the fixture no longer holds it and the test
  // reaches it only through ref.
  auto [ref, owner] = PySessionRef::create(std::move(f.session));
  std::atomic<bool> acquired{false};
  std::thread other;
  {
    auto g1 = ref.lock();
    {
      // Taking the lock again on the same thread must not block. It raises the count to two, and
      // each guard gives back one level.
      auto g2 = ref.lock();
      EXPECT_EQ(owner->count_for_owner(), 2u);
      EXPECT_NE(g2->builtins(), nullptr);
      // The thread gets its own copy of the reference and waits in lock until both guards of this
      // thread are gone.
      other = std::thread([&, r = ref] {
        auto g = r.lock();
        acquired = true;
        g->live->analysis_depth += 1;  // a write the lock must order after the holder's
      });
      // The pause gives the other thread time to reach the lock. A lock that let it through would
      // most likely be caught here, and a correct one can never fail the check.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(acquired.load());
      // Written while the other thread waits. If its increment came first, this would overwrite it
      // and the last check would read 10.
      g2->live->analysis_depth = 10;
    }
    EXPECT_EQ(owner->count_for_owner(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());  // one level still held
  }
  // Joined only after both guards are released. Inside the block it would wait for a thread that
  // is itself waiting for the lock.
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(owner->count_for_owner(), 0u);
  // The value 11 is the 10 written under the lock plus the other thread's 1.
  EXPECT_EQ(ref.lock()->live->analysis_depth, 11u);
}

// The owner can take the lock again through try_lock, while another thread gets an empty result at
// once instead of waiting.
TEST(SessionLock, TryLockReentersAndFailsWhileAnotherThreadHolds) {
  SessionFixture f;
  f.start();
  auto [ref, owner] = PySessionRef::create(std::move(f.session));
  {
    auto g1 = ref.lock();
    std::optional<PySessionLock::Guard> g2 = ref.try_lock();
    ASSERT_TRUE(g2.has_value());
    EXPECT_EQ(owner->count_for_owner(), 2u);
    // Starts with the opposite of the expected answer, so the check cannot pass unless the thread
    // really ran.
    bool other_got = true;
    // Joining while the lock is held is fine here because try_lock does not wait.
    std::thread([&, r = ref] { other_got = r.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_got);
  }
  EXPECT_EQ(owner->count_for_owner(), 0u);
  bool other_got = false;
  // The temporary guard is released within the statement, so the lock is free again when the
  // thread ends.
  std::thread([&, r = ref] { other_got = r.try_lock().has_value(); }).join();
  EXPECT_TRUE(other_got);
}

TEST(Baseline, LoadsBinaryModulesFromAStoredGraph) {
  SessionFixture f;
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the escape.
  f.file("ext.so", "\x7f" "ELF");
  PySession& s = f.start();
  // A stored graph with three binary modules.
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::CorePGraph stored = pgraph::CorePGraph::create(*arena, {});
  pgraph::ModuleEnv env(*arena);
  // Builds a binary module with the given symbols and stores it in the graph. The module and its
  // symbols are allocated from the same arena, which has to outlive every use of the stored graph.
  auto add = [&](std::string_view name, lpath::LogicalPathBuf path, std::vector<std::pair<std::string, uint16_t>> syms) {
    pgraph::ModuleCore c = pgraph::ModuleCore::create(
        *arena, pgraph::ModuleInit::with_alloc({name, &env, 0}, *arena), std::move(path), pgraph::ModuleHash{});
    for (const auto& [n, flags] : syms) {
      pgraph::SymbolCore& sym = pgraph::SymbolCore::create(*arena, n);
      sym.flags = flags;
      c.symtable.defs.insert(&sym);
    }
    stored.bin_modules.push_box(std::move(c));
  };
  const lpath::LogicalRootRef named = lpath::LogicalRootRegistry::get().named_root();
  // The session already has builtins under a different logical path, so this entry tests merging.
  // The symbol len exists there with flags 0, and brand_new does not exist.
  add("builtins", {named, "other"}, {{"len", 1}, {"brand_new", 1}});
  add("ext", f.lpath("ext.so").to_owned(), {{"f", 0}});
  // A stored module without a name must be loadable too.
  add("", {named, "anon"}, {});
  // The session keeps using the stored graph through its loader until the baseline is cleared at
  // the end of the test.
  s.use_baseline(&stored);

  log::CaptureSink logs;
  LoadResult b = s.loader().load_module(s, "builtins");
  ASSERT_TRUE(std::holds_alternative<PyModuleRef>(b));
  // The stored module is merged into the existing one and does not replace it, so pointers to the
  // session's builtins stay valid.
  EXPECT_EQ(std::get<PyModuleRef>(b).as_binary(), s.builtins());
  // Only what is missing is taken over, with its stored flags. A symbol already present keeps its
  // own.
  const pgraph::SymbolCore* fresh = *s.builtins()->core().symtable.defs.get("brand_new");
  EXPECT_EQ(fresh->flags, 1);
  EXPECT_EQ((*s.builtins()->core().symtable.defs.get("len"))->flags, 0);  // kept
  // The path conflict is reported but does not stop the merge, and the current path is the one
  // kept.
  EXPECT_EQ(messages_at(logs, log::Level::Warning),
            std::vector<std::string>{"Loading existing module from baseline with conflicting paths, builtins: "
                                     "current=Named:builtins baseline=Named:other"});

  LoadResult ext = s.loader().load_module(s, "ext");
  ASSERT_TRUE(std::holds_alternative<PyModuleRef>(ext));
  EXPECT_TRUE(std::get<PyModuleRef>(ext).core().symtable.defs.contains("f"));
  EXPECT_EQ(s.loader().load_module(s, "ext").index(), 0u);
  // Loading the same name again gives the same module and not a second copy.
  EXPECT_EQ(std::get<PyModuleRef>(s.loader().load_module(s, "ext")), std::get<PyModuleRef>(ext));
  // The origin is the absolute file mapped back from the stored logical path. An unknown name has
  // no origin.
  EXPECT_EQ(s.loader().find_module_origin(s, "ext", "/"), f.proj() / "ext.so");
  EXPECT_EQ(s.loader().find_module_origin(s, "nope", "/"), std::nullopt);

  LoadResult anon = s.loader().load_module(s, "");
  ASSERT_TRUE(std::holds_alternative<PyModuleRef>(anon));
  // The flag records that no import statement can name this module.
  EXPECT_NE(std::get<PyModuleRef>(anon).core().flags & pgraph::kModNoImportName, 0);

  // A name absent from the baseline gives an error as a result value, and no exception is thrown.
  LoadResult missing = s.loader().load_module(s, "missing");
  ASSERT_TRUE(std::holds_alternative<live::Error>(missing));
  EXPECT_STREQ(std::get<live::Error>(missing).what(), "Module load error: Module not found: load_live:missing");

  // Clearing the baseline brings back the very loader the session was started with.
  s.use_baseline(nullptr);
  EXPECT_EQ(&s.loader(), f.loader.get());
}

TEST(VenvFile, SavedBesideTheProjectConfig) {
  PySessionConfig cfg;
  cfg.venv.dir = "/opt/venv";
  cfg.venv.last_import_dirs = {"/opt/venv/lib", "/work/src"};
  cfg.venv.python_version = {3, 11, 2};
  cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "so"};
  // The whole text is compared, so key order, indentation and the missing final newline are all
  // part of the format.
  const std::string expected =
      "{\n"
      "  \"dir\": \"/opt/venv\",\n"
      "  \"last_import_dirs\": [\n"
      "    \"/opt/venv/lib\",\n"
      "    \"/work/src\"\n"
      "  ],\n"
      "  \"python_version\": [\n"
      "    3,\n"
      "    11,\n"
      "    2\n"
      "  ],\n"
      "  \"bin_exts\": [\n"
      "    \"cpython-311-x86_64-linux-gnu.so\",\n"
      "    \"so\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(cfg.venv_json(), expected);

  {
    SessionFixture f;
    f.start();
    const auto vorn = f.proj() / ".vorn";
    // The file already exists with an extra line. Saving writes the fixed content, so that line is
    // gone afterwards.
    testing::write_file(vorn / ".gitignore", "/venv.json\n/.gitignore\nmine\n");
    // Longer than the text that replaces it, so a write that failed to cut the old content would
    // leave a tail of x.
    testing::write_file(vorn / "venv.json", std::string(5000, 'x'));
    const std::string config_before = testing::read_file(vorn / "config.yaml");
    log::CaptureSink logs;
    cfg.save(*f.workspace);
    EXPECT_EQ(testing::read_file(vorn / "venv.json"), expected);
    EXPECT_EQ(testing::read_file(vorn / ".gitignore"), "/venv.json\n/.gitignore\n");
    EXPECT_EQ(testing::read_file(vorn / "config.yaml"), config_before);  // a path project is not rewritten
    // No temporary file may stay behind once the save is done.
    EXPECT_FALSE(std::filesystem::exists(vorn / "venv.json.tmp"));
    // The message about the saved file is the last one at this level, so it is logged after the
    // work.
    EXPECT_EQ(logs.messages(log::Level::Info).back(), "Saved venv: " + (vorn / "venv.json").string());
  }
  {
    SessionFixture f;
    f.start();
    // Without a project configuration there is no place to save beside, and the save must create
    // neither file.
    std::filesystem::remove(f.proj() / ".vorn/config.yaml");
    cfg.save(*f.workspace);
    EXPECT_FALSE(std::filesystem::exists(f.proj() / ".vorn/venv.json"));
    EXPECT_FALSE(std::filesystem::exists(f.proj() / ".vorn/.gitignore"));
  }
  {
    SessionFixture f("project:\n  uri: forge.example/team/app\n  timezone: CET\n");
    f.start();
    // The time zone is removed on disk after the settings were loaded. Finding it again after the
    // save shows that the file is written from memory and not copied from the disk.
    testing::write_file(f.proj() / ".vorn/config.yaml", "project:\n  uri: forge.example/team/app\n");
    cfg.save(*f.workspace);
    // Rewritten from the loaded settings, with the fixed comments.
    EXPECT_NE(testing::read_file(f.proj() / ".vorn/config.yaml").find("timezone: CET"), std::string::npos);
    EXPECT_EQ(testing::read_file(f.proj() / ".vorn/venv.json"), expected);
  }
}

}  // namespace
}  // namespace vorn::py_source
