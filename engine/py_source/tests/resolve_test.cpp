// Module resolution by path, name and spec on real project trees.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::error_text;
using testing::SessionFixture;

// Gives the module's name, or the error text behind "error: ", so that a failed lookup shows its
// reason in the comparison instead of throwing from std::get.
std::string name_of(const ModuleResult& r) {
  if (const auto* m = std::get_if<PyModuleRef>(&r)) return std::string(m->name());
  return "error: " + std::get<live::ModuleError>(r).text();
}

TEST(Resolve, PackagesAndLeafModules) {
  SessionFixture f;
  f.file("pkg/__init__.py");
  f.file("pkg/mod.py");
  PySession& s = f.start();
  PyModuleRef mod = f.by_name("pkg.mod");
  EXPECT_EQ(mod.name(), "pkg.mod");
  // The whole flag word is compared, so a flag besides the leaf flag fails the test too. The
  // package carries no flags at all.
  EXPECT_EQ(mod.core().flags, pgraph::kModLeaf);
  EXPECT_EQ(f.by_name("pkg").core().flags, 0);
  // A leaf module cannot have children, so the request is refused as such. The message ends in the
  // child's name alone, not in "pkg.mod.x".
  EXPECT_EQ(error_text(s.get_child_module(mod, "x", std::nullopt)), "Module not found: get_child_module::is_leaf:x");
  // By path, the same modules.
  EXPECT_EQ(std::get<PyModuleRef>(f.by_path("pkg/mod.py")), mod);
  EXPECT_EQ(std::get<PyModuleRef>(f.by_path("pkg/__init__.py")), f.by_name("pkg"));
}

// Each row asks for one file by path and checks which import directory its name is taken from. For
// src/lib/m.py, the directory src gives "lib.m" and src/lib gives "m". Both are importable, so the
// upper directory wins unless a hint equals the other name. For src/lib-x/m.py, src would give
// "lib-x.m", which no import statement can spell, so "m" is expected.
TEST(Resolve, ByPathNamesFromImportDirs) {
  struct Case {
    const char* label;
    // The order is that of the import path. The first and third rows hold the same two directories
    // in opposite orders and expect the same name.
    std::vector<std::string> dirs;  // import directories below the project
    std::string file;
    std::optional<std::string> hint;
    std::string name;
    uint8_t flags = pgraph::kModLeaf;
  };
  const Case cases[] = {
      {"uppermost dir when both names are identifiers", {"src", "src/lib"}, "src/lib/m.py", std::nullopt, "lib.m"},
      {"python-named dir wins", {"src", "src/lib-x"}, "src/lib-x/m.py", std::nullopt, "m"},
      {"later uppermost on a tie", {"src/lib", "src"}, "src/lib/m.py", std::nullopt, "lib.m"},
      {"hint selects its dir", {"src", "src/lib"}, "src/lib/m.py", "m", "m"},
      {"__main__ hint ignored", {"src"}, "src/tool.py", "__main__", "tool"},
      {"unexpected hint keeps the path's name", {"src"}, "src/lib/m.py", "other", "lib.m"},
      {"non-identifier path, no hint", {"src"}, "src/my-lib/m.py", std::nullopt, "my-lib.m",
       pgraph::kModLeaf | pgraph::kModNoImportName},
      {"non-identifier path, hint names it", {"src"}, "src/my-lib/m.py", "m", "m",
       pgraph::kModLeaf | pgraph::kModNoImportName},
      {"package file", {"src"}, "src/pkg/__init__.py", std::nullopt, "pkg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh project and session for each row keeps modules and cached results of one row from
    // answering the next.
    SessionFixture f;
    f.file(c.file);
    std::vector<std::filesystem::path> dirs;
    for (const std::string& d : c.dirs) {
      dirs.push_back(f.proj() / d);
      // create_directories accepts a directory that already exists, as it may when the row's file
      // lies below it.
      std::filesystem::create_directories(dirs.back());
    }
    PySession& s = f.start(dirs);
    std::optional<pgraph::ModuleInit> hint;
    // The hint needs the session's root environment, so it can be built only after start().
    if (c.hint) hint = pgraph::ModuleInit{*c.hint, s.live->root_env, 0};
    ModuleResult r = f.by_path(c.file, hint);
    EXPECT_EQ(name_of(r), c.name);
    // A failed lookup has already been reported by the name check, with its error text, so the
    // flags are compared only when there is a module.
    if (const auto* m = std::get_if<PyModuleRef>(&r)) {
      EXPECT_EQ(m->core().flags, c.flags);
    }
  }
}

// The only import directory is src, which does not contain the tests. tests/unit has an
// __init__.py and tests has none, so the names start below tests: "unit.test_a". The mirror
// setting changes the import path but not the names.
TEST(Resolve, OutsideImportDirsNameFromTheFirstPlainAncestor) {
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror);
    // The false case leaves the mirror setting out of the configuration, so it covers the default.
    SessionFixture f(mirror ? "project:\n  mirror_pytest_prepend_mode: true\n" : "project:\n  timezone: UTC\n");
    f.file("tests/unit/__init__.py");
    f.file("tests/unit/test_a.py");
    f.file("tests/unit/test_b.py");
    std::filesystem::create_directories(f.proj() / "src");
    PySession& s = f.start({f.proj() / "src"});
    EXPECT_EQ(name_of(f.by_path("tests/unit/test_a.py")), "unit.test_a");
    EXPECT_EQ(name_of(f.by_path("tests/unit/test_b.py")), "unit.test_b");
    const size_t dirs = s.live->root_env->import_path.len();
    // Two files were resolved from the same directory, yet mirroring adds tests once: src and
    // tests make 2, not 3.
    EXPECT_EQ(dirs, mirror ? 2u : 1u);
    if (mirror) {
      EXPECT_EQ((**s.live->root_env->import_path.get(1)).rel_path, "tests");
    }
  }
}

TEST(Resolve, FileKinds) {
  SessionFixture f;
  // The literal is split because a hex escape takes every hex digit that follows, and the E of
  // "ELF" is one.
  f.file("foo.cpython-311-x86_64-linux-gnu.so", "\x7f" "ELF");
  f.file("bar.abi3.so", "\x7f" "ELF");
  f.file("shadow.py");
  f.file("shadow.pyc", "bytes");
  f.file("bare.pyc", "bytes");
  f.file("nsdir/data.txt");
  f.file("notes.txt", "x = 1\n");
  PySession& s = f.start();
  // The whole extension suffix is dropped, platform tag included, so the name is "foo" and not
  // "foo.cpython-311-x86_64-linux-gnu".
  ModuleResult ext = f.by_path("foo.cpython-311-x86_64-linux-gnu.so");
  EXPECT_EQ(name_of(ext), "foo");
  EXPECT_FALSE(std::get<PyModuleRef>(ext).is_source());
  EXPECT_EQ(name_of(f.by_path("bar.abi3.so")), "bar");
  // Bytecode is refused in both cases, but with different advice: here the source lies beside it,
  // while bare.pyc has none.
  EXPECT_EQ(error_text(f.by_path("shadow.pyc")),
            fmt::format("Module not found: bytecode shadowing source:{}: import resolved to bytecode although {} exists; "
                        "delete the stray .pyc",
                        (f.proj() / "shadow.pyc").string(), (f.proj() / "shadow.py").string()));
  EXPECT_TRUE(error_text(f.by_path("bare.pyc")).starts_with("Module not found: sourceless bytecode in project:" +
                                                           (f.proj() / "bare.pyc").string() + ": its .py was removed"));
  PyModuleRef ns = std::get<PyModuleRef>(f.by_path("nsdir"));
  EXPECT_EQ(ns.name(), "nsdir");
  EXPECT_NE(ns.core().flags & pgraph::kModProjectDir, 0);
  // By name, a directory without __init__.py is a namespace package.
  EXPECT_EQ(f.by_name("nsdir"), ns);
  // A file asked for by its path is taken as source even without a .py suffix.
  EXPECT_TRUE(std::get<PyModuleRef>(f.by_path("notes.txt")).is_source());
  // Named-root paths never resolve by path.
  log::CaptureSink logs;
  EXPECT_EQ(error_text(s.get_module_by_path({lpath::LogicalRootRegistry::get().named_root(), "x"}, std::nullopt)),
            "Module not found: get_module_by_path: named module path:Named:x");
}

TEST(Resolve, NameLookupsCacheFailuresAndCheckNamesFirst) {
  SessionFixture f;
  f.file("a/__init__.py");
  PySession& s = f.start();
  pgraph::ModuleEnv* env = s.live->root_env;
  EXPECT_EQ(error_text(s.get_module_by_name({"missing", env, 0})), "Module not found: get_module_by_name:missing");
  // Created after the failure: the cached failure answers.
  f.file("missing.py");
  EXPECT_EQ(error_text(s.get_module_by_name({"missing", env, 0})), "Module not found: get_module_by_name:missing");
  // A failing top-level package fails its children with its own error, cached only under it.
  EXPECT_EQ(error_text(s.get_module_by_name({"nope.b.c", env, 0})), "Module not found: get_module_by_name:nope");
  // The walk stops at "nope", so the longer names never get entries of their own.
  EXPECT_FALSE(s.result_cache.contains("nope.b.c"));
  EXPECT_FALSE(s.result_cache.contains("nope.b"));
  // Here the top-level package exists, so the failure comes from the child step and is cached
  // under "a.b", the first name that could not be found.
  EXPECT_EQ(error_text(s.get_module_by_name({"a.b.c", env, 0})), "Module not found: get_child_module:a.b");
  EXPECT_TRUE(s.result_cache.contains("a.b"));
  // Names that would reach the file system as paths: refused before any file access.
  f.file("a/b/c/__init__.py");  // would be found if ".." or "/" reached the disk
  // The explicit length keeps the NUL inside the name. Without it the string would end at "a",
  // which is a real package.
  for (std::string bad : {std::string(""), std::string("a..b"), std::string("a/b"), std::string("a\0b", 3),
                          std::string("."), std::string(".."), std::string("a."), std::string(".a")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(error_text(s.get_module_by_name({bad, env, 0})).starts_with("Module not found: get_module_by_name:"));
  }
  // Long dotted names cost time linear in their length (a quadratic walk would not finish).
  std::string deep = "a";
  // The name has 300,001 components. The package a has no child q, so the first lookup fails at
  // the second component.
  for (int i = 0; i < 300000; ++i) deep += ".q";
  EXPECT_EQ(error_text(s.get_module_by_name({deep, env, 0})), "Module not found: get_child_module:a.q");
  // Dropping the leading "a" gives "os.q.q" and so on. A child of a module outside the projects is
  // that module itself, so this lookup succeeds and has to get through the whole name.
  EXPECT_EQ(std::get<PyModuleRef>(s.get_module_by_name({"os" + deep.substr(1), env, 0})), f.by_name("os"));
  PyModuleRef a = f.by_name("a");
  // These calls skip the splitting of dotted names, so get_child_module has to refuse such leaves
  // itself. "b/c" names a directory that does exist below a.
  for (const char* leaf : {"..", ".", "", "b/c"}) {
    SCOPED_TRACE(leaf);
    EXPECT_TRUE(std::holds_alternative<live::ModuleError>(s.get_child_module(a, leaf, std::nullopt)));
  }
}

TEST(Resolve, BinaryLoaderAndInstalledPackages) {
  SessionFixture f;
  PySession& s = f.start({f.proj(), "/usr/lib/python3.11"});
  // Not in a project import directory: the loader gives it, at its origin.
  PyModuleRef json = f.by_name("json");
  EXPECT_FALSE(json.is_source());
  EXPECT_EQ(json.core().root, lpath::LogicalRootRegistry::get().fs_root());
  EXPECT_TRUE(json.core().symtable.defs.contains("loads"));
  // A child of a module outside the projects is the module itself.
  EXPECT_EQ(f.by_name("json.decoder"), json);
  // A file inside an installed package resolves to the loaded package.
  const std::string inner = "/usr/lib/python3.11/json/__init__.py";
  // The standard library may not be installed at this path on the machine running the test, in
  // which case only this check is skipped.
  if (std::filesystem::exists(inner)) {
    // The origin is a submodule's file and the name is the submodule's, yet the result is the json
    // module already loaded.
    ModuleResult r = s.get_module_by_spec(std::filesystem::path("/usr/lib/python3.11/json/decoder.py"),
                                          {"json.decoder", s.live->root_env, 0});
    EXPECT_EQ(std::get<PyModuleRef>(r), json);
  }
  EXPECT_EQ(error_text(s.get_module_by_name({"surely_not_a_module", s.live->root_env, 0})),
            "Module not found: get_module_by_name:surely_not_a_module");
}

// Loading pkg runs into an import of pkg.sub, the very module being asked for. The returned
// module, the one in the name table and the one bound in pkg must be a single object, or symbols
// would be split between two copies.
TEST(Resolve, ParentInitImportingItsChildGivesTheSameModule) {
  SessionFixture f;
  f.file("pkg/__init__.py", "from pkg import sub\n");
  f.file("pkg/sub.py", "x = 1\n");
  PySession& s = f.start();
  ModuleResult r = f.by_path("pkg/sub.py");
  ASSERT_TRUE(std::holds_alternative<PyModuleRef>(r)) << error_text(r);
  EXPECT_EQ(std::get<PyModuleRef>(r).name(), "pkg.sub");
  EXPECT_EQ(s.find_module("pkg.sub"), std::get<PyModuleRef>(r));
  const auto& defs = f.by_name("pkg").as_source()->file->scope.defs;
  ASSERT_TRUE(defs.contains("sub"));
  EXPECT_EQ(defs.at("sub")->binding.get<live::SymbolBinding::Module>()->module, std::get<PyModuleRef>(r).live());
}

// networkx.algorithms: a star import from a subpackage binds that subpackage's own submodule
// `connectivity` in the package, which has a `connectivity` subpackage of its own. The import
// system finds `algorithms.connectivity` by its file, and binds it over the star's name.
TEST(Resolve, ChildModuleByFileOverAnotherModuleBoundUnderItsName) {
  SessionFixture f;
  // The order of these imports matters. The star import binds the wrong connectivity first, and
  // flow then imports algorithms.connectivity while the package's own analysis is unfinished.
  f.file("algorithms/__init__.py",
         "from algorithms.assort import *\n"
         "from algorithms.flow import run\n"
         "from algorithms import connectivity\n");
  f.file("algorithms/assort/__init__.py", "from algorithms.assort.connectivity import *\n");
  f.file("algorithms/assort/connectivity.py", "def degree(): pass\n");
  // Only the package's own connectivity provides cut; the one under assort defines just degree.
  // Resolving to the bound module would therefore lose this import.
  f.file("algorithms/flow.py", "from algorithms.connectivity import cut\n\ndef run(): return cut()\n");
  f.file("algorithms/connectivity/__init__.py", "from algorithms.connectivity.cuts import cut\n");
  f.file("algorithms/connectivity/cuts.py", "def cut(): pass\n");
  f.file("user.py", "import algorithms.connectivity\nfrom algorithms.connectivity import cut\n");
  PySession& s = f.start();
  const PyModuleRef conn = f.by_name("algorithms.connectivity");
  EXPECT_TRUE(conn.is_source());
  // The path shows which of the two connectivity modules was found.
  EXPECT_EQ(s.workspace().try_abs_path(conn.core().logical_path()), f.proj() / "algorithms/connectivity/__init__.py");
  const auto& defs = f.by_name("algorithms").as_source()->file->scope.defs;
  ASSERT_TRUE(defs.contains("connectivity"));
  EXPECT_EQ(defs.at("connectivity")->binding.get<live::SymbolBinding::Module>()->module, conn.live());
  // The name a module imports resolves to the file's symbol.
  const live::Symbol* cut = testing::def(f.by_name("user").as_source()->file->scope, "cut");
  ASSERT_NE(cut, nullptr);
  // The import has exactly one target, the cut in the connectivity package's scope, which is
  // itself imported there from cuts.
  ASSERT_EQ(cut->core->alias_count(), 1u);
  EXPECT_EQ(cut->core->alias_target(0), testing::def(conn.as_source()->file->scope, "cut")->core);
  // A module bound under a name with no file of its own is still found through the binding.
  f.file("pkg/__init__.py", "from pkg.inner import helpers as tools\n");
  f.file("pkg/inner/__init__.py");
  f.file("pkg/inner/helpers.py");
  // There is no pkg/tools.py, so the lookup follows the binding, and the module keeps the name of
  // its own file rather than "pkg.tools".
  EXPECT_EQ(name_of(s.get_child_module(f.by_name("pkg"), "tools", std::nullopt)), "pkg.inner.helpers");
}

TEST(Resolve, SpecWithoutReadableOriginFallsBackToTheName) {
  SessionFixture f;
  f.file("m.py");
  PySession& s = f.start();
  // The name decides here: the result is m, although the origin's file name would suggest
  // "missing". With an origin that exists, the next call reaches the same module.
  ModuleResult r = s.get_module_by_spec(f.proj() / "missing.py", {"m", s.live->root_env, 0});
  EXPECT_EQ(std::get<PyModuleRef>(r), f.by_name("m"));
  EXPECT_EQ(std::get<PyModuleRef>(s.get_module_by_spec(f.proj() / "m.py", {"m", s.live->root_env, 0})), f.by_name("m"));
}

}  // namespace
}  // namespace vorn::py_source
