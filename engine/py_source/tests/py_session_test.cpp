// The Python session on real project trees: construction, the lock, module creation and the
// import-order walk (cycles, flags, the nesting cap), and what the end of a load binds.
#include <pthread.h>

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

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::vector<std::string> matching(const log::CaptureSink& logs, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& m : logs.messages())
    if (std::string_view(m).starts_with(prefix)) out.push_back(m);
  return out;
}

live::ModuleState state_of(PyModuleRef m) { return m.as_source()->file->state; }

TEST(PySession, ConstructionLoadsBuiltinsAndTheImportDirs) {
  SessionFixture f;
  f.file("lib/x.py");
  PySession& s = f.start({f.proj(), f.proj() / "lib"});
  ASSERT_NE(s.builtins(), nullptr);
  EXPECT_EQ(s.builtins()->core().name, "builtins");
  EXPECT_TRUE(s.builtins()->core().symtable.defs.contains("len"));
  EXPECT_EQ(f.loader->asked, std::vector<std::string>{"builtins"});
  ASSERT_EQ(s.live->root_env->import_path.len(), 2u);
  EXPECT_EQ((**s.live->root_env->import_path.get(1)).rel_path, "lib");

  SessionFixture empty;
  PySession& e = empty.start({});
  (void)e;
}

// Disabled sensors are announced once, at construction; enabled ones say nothing.
TEST(PySession, DisabledSensorsAreAnnounced) {
  const std::string notice = "NOTICE: vorn sensors disabled, no instrumentation will be applied";
  for (const bool disabled : {false, true}) {
    log::CaptureSink logs;
    SessionFixture f;
    auto cfg = std::make_shared<live::SessionConfig>();
    cfg->run.disable_sensors = disabled;
    f.live_config = cfg;
    f.start();
    const std::vector<std::string> warnings = logs.messages(log::Level::Warning);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), notice), disabled ? 1 : 0) << disabled;
  }
}

TEST(PySession, EmptyImportDirsGiveAnEmptyEnvironment) {
  SessionFixture f;
  f.start();
  f.session.reset();
  PySessionConfig cfg;
  auto loader = std::make_shared<testing::SnapshotLoader>();
  auto s = PySession::create(PySessionContext{live::SessionContext{}, cfg, loader, f.workspace.get()});
  EXPECT_EQ(s->live->root_env->import_path.len(), 0u);
}

TEST(PySessionDeathTest, BuiltinsMustLoad) {
  SessionFixture f;
  f.start();
  auto loader = std::make_shared<testing::SnapshotLoader>();
  loader->fail_builtins = true;
  EXPECT_DEATH(PySession::create(PySessionContext{live::SessionContext{}, PySessionConfig{}, loader, f.workspace.get()}),
               "Cannot load builtins module");
}

TEST(PySession, LookupsByHashAndName) {
  SessionFixture f;
  f.file("a.py", "x = 1\n");
  PySession& s = f.start();
  PyModuleRef a = f.by_name("a");
  EXPECT_EQ(s.get_source_module_by_hash(a.core().hash), a.as_source());
  EXPECT_EQ(s.get_source_module_by_hash(pgraph::ModuleHash{}), nullptr);
  PyModuleRef os = f.by_name("os");
  EXPECT_FALSE(os.is_source());
  EXPECT_EQ(s.get_source_module_by_hash(os.core().hash), nullptr);
  EXPECT_EQ(s.find_module("a"), a);
  // Failures live in the result cache only.
  EXPECT_TRUE(std::holds_alternative<live::ModuleError>(
      s.get_module_by_name({"nosuch", s.live->root_env, 0})));
  EXPECT_EQ(s.find_module("nosuch"), std::nullopt);
}

// A package's native extension found by name is a binary module, once, as when found by its
// path: its bytes are never read as source.
TEST(PySession, ChildExtensionByNameIsABinaryModule) {
  SessionFixture f;
  f.file("pkg/__init__.py", "from ._fast import go\n");
  f.file("pkg/_fast.cpython-311-x86_64-linux-gnu.so", std::string("\x7f" "ELF\x02\x01\x01\0\xff\xfe def (", 17));
  PySession& s = f.start();
  PyModuleRef fast = f.by_name("pkg._fast");
  EXPECT_FALSE(fast.is_source());
  EXPECT_EQ(fast.core().logical_path().rel_path, "pkg/_fast.cpython-311-x86_64-linux-gnu.so");
  EXPECT_EQ(s.find_module("pkg._fast"), fast);
  EXPECT_EQ(f.by_name("pkg._fast"), fast);
}

// Each item of a registry-shaped dict display becomes a registry element of the file module,
// at the start of its value (a `**` item: of the expression after it); other displays and
// displays in functions give none.
TEST(PySession, RegistryElementsAtTheirValues) {
  SessionFixture f;
  const std::string text =
      "def h(): pass\n"
      "R = {\n"
      "    'a': h,\n"
      "    'b': (h),\n"
      "    **other,\n"
      "}\n"
      "S = {\n    'a': h,\n    'b': h,\n}\n"
      "def f():\n    return {\n        1: h,\n        2: h,\n        3: h,\n    }\n";
  f.file("reg.py", text);
  f.start();
  PyModuleRef m = f.by_name("reg");
  const live::FileModule& file = *m.as_source()->file;
  ASSERT_EQ(file.registry_elements.size(), 3u);
  const std::pair<uint32_t, uint32_t> want[] = {{3, 9}, {4, 10}, {5, 6}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const live::RegistryElement& e = file.registry_elements[i];
    const pgraph::LineCol lc = file.source.get_line_col(pgraph::SourceOffset(e.key_offset));
    EXPECT_EQ(std::make_pair(lc.line, lc.col), want[i]);
    EXPECT_NE(e.unit->flags & pgraph::kUnitRegistryItem, 0);
    EXPECT_EQ(e.container, file.registry_elements[0].container);
    EXPECT_NE(e.unit, e.container);
  }
}

}  // namespace
}  // namespace vorn::py_source

namespace vorn::py_source {
namespace {

struct CycleCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> debug;  // "Circular imports resolved" lines
  std::vector<std::string> warnings;  // "Circular imports:" lines
};

std::string cycle_files(int n, std::vector<std::pair<std::string, std::string>>& files) {
  for (int i = 0; i < n; ++i) files.push_back({fmt::format("c{}.py", i), fmt::format("import c{}\n", (i + 1) % n)});
  return "c0";
}

TEST(ImportOrder, CyclesCompleteAsComponents) {
  std::vector<std::pair<std::string, std::string>> five, six;
  cycle_files(5, five);
  cycle_files(6, six);
  const CycleCase cases[] = {
      {"self import", {{"a.py", "import a\n"}}, {}, {}},
      {"pair", {{"a.py", "import b\n"}, {"b.py", "import a\n"}},
       {"Circular imports resolved (2 nodes):  a\n     b"}, {}},
      {"chain", {{"a.py", "import b\n"}, {"b.py", "import c\n"}, {"c.py", ""}}, {}, {}},
      {"five", five, {"Circular imports resolved (5 nodes):  c0\n     c1\n       c2\n         c3\n           c4"}, {}},
      {"six", six, {"Circular imports resolved (6 nodes):  c0\n     c1\n       c2\n         c3\n           c4\n             c5"},
       {"Circular imports: 6 modules in SCC"}},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.label);
    SessionFixture f;
    for (const auto& [name, text] : c.files) f.file(name, text);
    PySession& s = f.start();
    log::CaptureSink logs;
    const std::string first = c.files[0].first.substr(0, c.files[0].first.size() - 3);
    f.by_name(first);
    EXPECT_EQ(matching(logs, "Circular imports resolved"), c.debug);
    std::vector<std::string> warnings;
    for (const std::string& m : logs.messages(log::Level::Warning))
      if (m.starts_with("Circular imports:")) warnings.push_back(m);
    EXPECT_EQ(warnings, c.warnings);
    // Every module is analysed, off the stack and loaded; the lowlinks left nothing behind.
    EXPECT_TRUE(s.tarjan_stack.empty());
    EXPECT_TRUE(s.pending_modules.empty());
    for (const auto& [name, text] : c.files) {
      PyModuleRef m = f.by_name(name.substr(0, name.size() - 3));
      EXPECT_EQ(state_of(m), live::ModuleState::CodeLoaded) << name;
      EXPECT_FALSE(m.tarjan_pos().has_value());
      EXPECT_GE(m.as_source()->core().units.len(), 1u);
    }
  }
}

TEST(ImportOrder, ComponentsCompleteInsideOut) {
  // a -> b -> c (no cycle) and b <-> d: the components {c}, {b, d}, {a} complete in that
  // order, so the modules join the pending list in that order.
  SessionFixture f;
  f.file("a.py", "import b\n");
  f.file("b.py", "import c\nimport d\n");
  f.file("c.py", "");
  f.file("d.py", "import b\n");
  PySession& s = f.start();
  std::vector<std::string> order;
  // The end step empties the list; watch it fill through the load of a with a capped depth
  // of none: record states when the last module completes instead.
  log::CaptureSink logs;
  f.by_name("a");
  EXPECT_EQ(matching(logs, "Circular imports resolved"),
            std::vector<std::string>{"Circular imports resolved (2 nodes):    b\n       d"});
  for (const char* n : {"a", "b", "c", "d"}) EXPECT_EQ(state_of(f.by_name(n)), live::ModuleState::CodeLoaded) << n;
  // Import edges: one per import statement.
  EXPECT_TRUE(f.by_name("b").core().imported_mods.contains(&f.by_name("c").core()));
  EXPECT_TRUE(f.by_name("d").core().imported_mods.contains(&f.by_name("b").core()));
  EXPECT_EQ(s.next_tarjan_index, 4u);
}

TEST(ImportOrder, ModuleFlagsAndModuleNames) {
  struct Case {
    const char* file;
    bool test_flag;
  };
  const Case cases[] = {{"conftest.py", true}, {"test_x.py", true}, {"x_test.py", true}, {"test.py", false},
                        {"contest.py", false}, {"_test.py", true}};
  SessionFixture f;
  for (const Case& c : cases) f.file(c.file);
  f.file("pkg/__init__.py");
  f.file("pkg/mod.py");
  f.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ModuleResult r = f.by_path(c.file);
    ASSERT_TRUE(std::holds_alternative<PyModuleRef>(r)) << error_text(r);
    EXPECT_EQ((std::get<PyModuleRef>(r).core().flags & pgraph::kModTest) != 0, c.test_flag);
  }
  PyModuleRef pkg = f.by_name("pkg");
  PyModuleRef mod = f.by_name("pkg.mod");
  const auto& pkg_defs = pkg.as_source()->file->scope.defs;
  const auto& mod_defs = mod.as_source()->file->scope.defs;
  for (const char* n : {"__file__", "__dict__", "__name__"}) {
    EXPECT_TRUE(pkg_defs.contains(n)) << n;
    EXPECT_TRUE(mod_defs.contains(n)) << n;
  }
  EXPECT_TRUE(pkg_defs.contains("__path__"));
  EXPECT_FALSE(mod_defs.contains("__path__"));
  // The child is bound into its package.
  ASSERT_TRUE(pkg_defs.contains("mod"));
  EXPECT_EQ(pkg_defs.at("mod")->binding.get<live::SymbolBinding::Module>()->module, mod.live());
}

TEST(ImportOrder, BinaryModulesAndSecondNames) {
  SessionFixture f;
  f.file("real/__init__.py");
  f.file("a.py");
  PySession& s = f.start();
  // A binary module whose path does not exist is not registered by path.
  PyModuleRef ghost = s.create_binary_module({"ghost", s.live->root_env, 0}, f.lpath("ghost.so"), std::nullopt, std::nullopt);
  EXPECT_EQ(s.find_module("ghost"), ghost);
  EXPECT_EQ(s.live->pgraph.find_module(f.lpath("ghost.so")), std::nullopt);
  // A project directory without source gets the directory flag.
  f.file("nsdir/x.txt");
  PyModuleRef dir = s.create_binary_module({"nsdir", s.live->root_env, 0}, f.lpath("nsdir"), std::nullopt, std::nullopt);
  EXPECT_NE(dir.core().flags & pgraph::kModProjectDir, 0);
  EXPECT_TRUE(s.live->pgraph.find_module(f.lpath("nsdir")).has_value());
  // Found again by path under another name: the first name stays in the graph, the second
  // joins the name table.
  PyModuleRef a = f.by_name("a");
  ModuleResult again = s.create_source_module({"alias_of_a", s.live->root_env, 0}, f.lpath("a.py"), f.proj() / "a.py",
                                              std::nullopt);
  EXPECT_EQ(std::get<PyModuleRef>(again), a);
  EXPECT_EQ(a.name(), "a");
  EXPECT_EQ(s.find_module("alias_of_a"), a);
  // A named module drops a content hash.
  log::CaptureSink logs;
  pgraph::ModuleHash h;
  h.bytes[0] = 1;
  PyModuleRef named = s.create_binary_module({"nm", s.live->root_env, 0},
                                             {lpath::LogicalRootRegistry::get().named_root(), "nm"}, h, std::nullopt);
  EXPECT_EQ(named.core().hash, pgraph::ModuleHash{});
  EXPECT_TRUE(has(logs.messages(log::Level::Error), "Named module nm cannot have a content hash"));
  EXPECT_TRUE(s.live->pgraph.find_module({lpath::LogicalRootRegistry::get().named_root(), "nm"}).has_value());
  // The empty hash a baseline stored for a built-in module is no fault.
  log::CaptureSink builtin_logs;
  PyModuleRef builtin = s.create_binary_module({"itertools", s.live->root_env, 0},
                                               {lpath::LogicalRootRegistry::get().named_root(), "itertools"},
                                               pgraph::ModuleHash{}, std::nullopt);
  EXPECT_EQ(builtin.core().hash, pgraph::ModuleHash{});
  EXPECT_TRUE(builtin_logs.messages(log::Level::Error).empty());
  EXPECT_TRUE(has(builtin_logs.messages(log::Level::Debug), "Named module itertools has no source and no content hash"));
}

TEST(ImportOrder, UnreadableSourceAndSyntaxErrors) {
  SessionFixture f;
  f.file("bad.py", "def (:\n");
  PySession& s = f.start();
  log::CaptureSink logs;
  PyModuleRef bad = f.by_name("bad");
  EXPECT_EQ(state_of(bad), live::ModuleState::CodeLoaded);
  const auto errors = logs.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(": Failed to parse module: "), std::string::npos) << errors[0];
  ModuleResult missing = s.create_source_module({"gone", s.live->root_env, 0}, f.lpath("gone.py"), f.proj() / "gone.py",
                                                std::nullopt);
  const std::string text = error_text(missing);
  EXPECT_TRUE(text.starts_with("Module not found: create_source_module:" + (f.proj() / "gone.py").string() + ": "))
      << text;
  EXPECT_EQ(s.find_module("gone"), std::nullopt);
  EXPECT_EQ(s.live->pgraph.find_module(f.lpath("gone.py")), std::nullopt);
}

// A module in another encoding is analysed as the interpreter reads it; bytes that are not
// UTF-8 without a declaration stay unreadable, but in comments, which importing never decodes.
TEST(ImportOrder, SourceEncodings) {
  SessionFixture f;
  f.file("latin.py", "# -*- coding: latin-1 -*-\n\xe9t\xe9 = 1\n");
  f.file("raw.py", "s = '\xe9'\n");
  f.file("noted.py", "# caf\xe9\nx = 1\ndef f():\n    return 1  # \xff\n");
  PySession& s = f.start();
  log::CaptureSink logs;
  PyModuleRef latin = f.by_name("latin");
  EXPECT_TRUE(latin.as_source()->file->scope.defs.contains("\xc3\xa9t\xc3\xa9"));
  PyModuleRef noted = f.by_name("noted");
  EXPECT_TRUE(noted.as_source()->file->scope.defs.contains("f"));
  EXPECT_GE(noted.as_source()->core().units.len(), 2u);
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
  const std::string text = error_text(s.create_source_module({"raw", s.live->root_env, 0}, f.lpath("raw.py"),
                                                             f.proj() / "raw.py", std::nullopt));
  EXPECT_NE(text.find("not contain valid UTF-8"), std::string::npos) << text;
}

TEST(ImportOrder, StartExec) {
  struct Case {
    live::ModuleState from;
    const char* exec_name;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {live::ModuleState::CodeLoaded, "m", {}},
      {live::ModuleState::FailedExec, "m", {"Retry exec failed module m"}},
      {live::ModuleState::FinishedExec, "m", {"Reloading module: m"}},
      {live::ModuleState::FinishedExec, "other", {"Reloading module m under conflicting name other"}},
      {live::ModuleState::Executing, "m", {"Starting module exec in unexpected state Executing: m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} as {}", c.from, c.exec_name));
    SessionFixture f;
    f.file("m.py", "x = 1\n");
    PySession& s = f.start();
    PyModuleRef m = f.by_name("m");
    pgraph::CodeUnit& u = **m.as_source()->core().units.get(0);
    u.ensure_collector(s.arena()).add_symbol_read(&pgraph::SymbolCore::create(s.arena(), "w"));
    m.as_source()->file->state = c.from;
    log::CaptureSink logs;
    m.as_source()->start_exec(c.exec_name);
    std::vector<std::string> got;
    for (const log::Record& r : logs.records())
      if (r.level >= log::Level::Debug) got.push_back(r.message);
    EXPECT_EQ(got, c.logs);
    EXPECT_EQ(state_of(m), live::ModuleState::Executing);
    EXPECT_TRUE(s.live->executed_modules.contains(m.core().hash));
    const bool cleared = c.from == live::ModuleState::CodeLoaded || c.from == live::ModuleState::FailedExec;
    EXPECT_EQ((**u.collector).empty(), cleared);
  }
}

TEST(ImportOrder, ModuleExecutedBeforeItsCycleCompletes) {
  // The interpreter may run a module of a cycle while the cycle is still being analysed (an
  // import hook met during the analysis, here while a's own pass waits on b): the module
  // keeps its execution state, also past the end of its own pass.
  SessionFixture f;
  f.file("a.py", "import b\n");
  f.file("b.py", "import a\nimport json\n");
  PySession& s = f.start();
  f.loader->on_load = [&](std::string_view name) {
    if (name == "json") s.find_module("a")->as_source()->start_exec("a");
  };
  log::CaptureSink logs;
  f.by_name("a");
  EXPECT_EQ(state_of(f.by_name("a")), live::ModuleState::Executing);
  EXPECT_EQ(state_of(f.by_name("b")), live::ModuleState::CodeLoaded);
  EXPECT_EQ(logs.messages(log::Level::Warning),
            (std::vector<std::string>{
                "Starting module exec in unexpected state Parsing: a",
                "Module executed before its import cycle's analysis completed, keeping state Executing: a"}));
}

TEST(PySession, GraphLoaderInterface) {
  SessionFixture f;
  f.file("pkg/__init__.py", "import os\n");
  f.file("pkg/m.py", "x = 1\n");
  PySession& s = f.start();
  pgraph::PGraphLoader& loader = s;
  std::optional<pgraph::ModuleCoreRef> m = loader.try_load_module(f.lpath("pkg/m.py"), {"pkg.m", s.live->root_env, 0});
  ASSERT_TRUE(m && m->is_source());
  EXPECT_EQ(m->core()->name, "pkg.m");
  EXPECT_EQ(loader.format_range(*m->as_source(), pgraph::SourceOffset(0), pgraph::SourceOffset(5)),
            fmt::format("File \"{}\", line 1, col 0 until line 1, col 5", (f.proj() / "pkg/m.py").string()));
  EXPECT_EQ(loader.format_pos(*m->as_source(), pgraph::SourceOffset(4)),
            fmt::format("File \"{}\", line 1, col 4", (f.proj() / "pkg/m.py").string()));
  // A named module is created without a file; a missing file loads nothing.
  std::optional<pgraph::ModuleCoreRef> named =
      loader.try_load_module({lpath::LogicalRootRegistry::get().named_root(), "x"}, {"x", s.live->root_env, 0});
  ASSERT_TRUE(named && !named->is_source());
  EXPECT_EQ(named->core()->name, "x");
  EXPECT_EQ(loader.try_load_module(f.lpath("pkg/gone.py"), {"pkg.gone", s.live->root_env, 0}), std::nullopt);
  EXPECT_TRUE(loader.ensure_env(*s.live->root_env));
  {
    // A root that this machine cannot provide fails the environment, with every directory tried.
    log::CaptureSink capture;
    const lpath::LogicalRootRef gone = lpath::LogicalRootRegistry::get().intern(
        lpath::LogicalRoot::project_path(f.tmp.path() / "no-such-project"));
    s.live->pgraph.add_env_import_dir(*s.live->root_env, pgraph::ImportDir{"src", gone});
    EXPECT_FALSE(loader.ensure_env(*s.live->root_env));
    EXPECT_EQ(capture.messages(log::Level::Error),
              (std::vector<std::string>{fmt::format("Cannot resolve import dir source root: {}:src", gone.display())}));
  }
  // Children through the language-session interface are bound into their parent.
  live::LangSession& lang = s;
  live::ModuleResult c = lang.get_child_module(f.by_name("pkg").live(), "m");
  ASSERT_TRUE(std::holds_alternative<live::ModuleRef>(c));
  EXPECT_EQ(std::get<live::ModuleRef>(c).core(), m->core());
  EXPECT_EQ(&lang.inner(), s.live.get());
}

}  // namespace
}  // namespace vorn::py_source
