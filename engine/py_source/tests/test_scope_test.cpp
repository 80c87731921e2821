// The test scope, test ids, source lookup and the survey of files no process loaded.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.h"
#include "live/coverage_report.h"
#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::SessionFixture;
namespace fs = std::filesystem;

// Checks which files a Python session takes into its test scope for given selectors, globs and
// ignored paths, how it maps a test id to a module, and what it says about sources it did not
// load. A scope test writes a project tree through SessionFixture, starts the session, sets
// `pytest_root` and the select scope, and only then calls load_test_scope(), which works from
// those settings. The results are reduced to relative paths and sorted where a directory walk
// decides the order. The last tests ask the session for unloaded files, coverage lines, source
// texts and positions.
std::vector<std::string> module_files(const live::TestScope& scope) {
  std::vector<std::string> out;
  for (const live::ModuleRef& m : scope.modules) out.emplace_back(m.core()->rel_path.native());
  return out;
}

using testing::count_containing;

// Takes its argument by value, so the caller's list keeps its order and a braced list can be
// passed directly.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// With no selectors the walk starts at `pytest_root`. The tree pairs files that belong in the
// scope with near misses: `helper.py` matches no test pattern, and `test_.txt` has the right stem
// but the wrong extension.
TEST(TestScope, WalksTheRootProjectWithoutSelectors) {
  SessionFixture f;
  f.file("tests/test_a.py");
  f.file("tests/b_test.py");
  f.file("tests/conftest.py");
  f.file("tests/helper.py");
  f.file("tests/test_.txt");
  // The star in `*_test.py` may match nothing, so `_test.py` is in scope, while `test.py` has no
  // underscore and matches neither pattern.
  f.file("_test.py");
  f.file("test.py");
  // One letter short of `venv`, so this directory is walked although the similar names below are
  // not.
  f.file("ven/test_in_ven.py");
  for (const char* skipped : {".venv", "venv", "myvenv", "venvs", "__pycache__", ".git", "ignored"})
    f.file(std::string(skipped) + "/test_skip.py");
  // The name `pyenv` does not contain `venv`; the directory is left out because the settings below
  // name it as the virtual environment.
  f.file("pyenv/test_venvdir.py");
  PySession& s = f.start();
  s.settings.pytest_root = f.proj();
  s.settings.venv.dir = f.proj() / "pyenv";
  // The second field lists ignored paths. It is what keeps `ignored/test_skip.py` out, since
  // nothing in that directory's name would.
  s.set_select_scope(SelectScope{{}, {f.proj() / "ignored"}, false});
  const live::TestScope scope = s.load_test_scope();
  EXPECT_EQ(sorted(module_files(scope)),
            (std::vector<std::string>{"_test.py", "tests/b_test.py", "tests/conftest.py", "tests/test_a.py",
                                      "ven/test_in_ven.py"}));
  // Stays empty because no selector picked a single test inside a file.
  EXPECT_TRUE(scope.selected_files.empty());
}

// With the collection filter on, only the walk's modules are collected: pytest's own
// `python_files` (Django's tests.py) and doctest modules must be walked too.
TEST(TestScope, PythonFilesGlobsAndDoctestModules) {
  struct Case {
    const char* label;
    // These replace the default patterns, they do not extend them: with only `app/check_*.py`
    // given, `app/test_views.py` drops out. `conftest.py` is expected in each case although no
    // glob names it.
    std::vector<std::string> globs;
    bool doctest;
    std::vector<std::string> files;
  };
  for (const Case& c :
       {Case{"pytest's defaults", {"test_*.py", "*_test.py"}, false, {"app/conftest.py", "app/test_views.py"}},
        Case{"Django's tests.py", {"tests.py", "test_*.py"}, false, {"app/conftest.py", "app/test_views.py", "app/tests.py"}},
        Case{"a glob with a directory", {"app/check_*.py"}, false, {"app/check_x.py", "app/conftest.py"}},
        Case{"doctest modules", {"test_*.py"}, true,
             {"app/check_x.py", "app/conftest.py", "app/models.py", "app/test_views.py", "app/tests.py"}}}) {
    SCOPED_TRACE(c.label);
    // A new fixture for each case, so modules loaded under one set of globs cannot show up under
    // the next.
    SessionFixture f;
    for (const char* name : {"app/tests.py", "app/test_views.py", "app/models.py", "app/check_x.py", "app/conftest.py",
                             "app/notes.txt"})
      f.file(name);
    PySession& s = f.start();
    s.settings.pytest_root = f.proj();
    SelectScope scope;
    scope.python_files = c.globs;
    // When true, modules that match no glob are walked as well, such as `app/models.py`;
    // `app/notes.txt` still stays out because it is no Python module.
    scope.doctest_modules = c.doctest;
    s.set_select_scope(scope);
    EXPECT_EQ(sorted(module_files(s.load_test_scope())), c.files);
  }
}

// Doctest text files (--doctest-glob) are in scope as files, never loaded as Python modules,
// and a test id naming one resolves to no module without parsing it.
TEST(TestScope, DoctestTextFiles) {
  SessionFixture f;
  // The example `1 +` is incomplete Python on purpose: parsing this file as a module would fail,
  // and the check for an empty error log at the end would show it.
  f.file("docs/intro.rst", "Intro\n=====\n\n    >>> 1 +\n");
  f.file("docs/notes.txt");
  f.file("docs/test_usage.txt");
  f.file("tests/test_a.py");
  PySession& s = f.start();
  s.settings.pytest_root = f.proj();
  SelectScope scope;
  // `notes.txt` matches neither glob, so two of the three text files are expected.
  scope.doctest_globs = {"*.rst", "test*.txt"};
  s.set_select_scope(scope);
  log::CaptureSink capture;
  const live::TestScope found = s.load_test_scope();
  EXPECT_EQ(sorted(module_files(found)), (std::vector<std::string>{"tests/test_a.py"}));
  std::vector<std::string> text;
  for (const std::string& t : found.text_files) text.push_back(fs::path(t).lexically_relative(f.proj()).generic_string());
  EXPECT_EQ(sorted(text), (std::vector<std::string>{"docs/intro.rst", "docs/test_usage.txt"}));
  // The id names an existing file, yet the answer is an error value, because a text file has no
  // module behind it.
  EXPECT_TRUE(std::holds_alternative<live::ModuleError>(s.get_module_by_test("docs/intro.rst::intro.rst")));
  EXPECT_TRUE(capture.messages(log::Level::Error).empty());
}

TEST(TestScope, Selectors) {
  SessionFixture f;
  f.file("tests/test_a.py");
  f.file("tests/test_b.py");
  f.file("other/test_c.py");
  f.file("other/sub/test_d.py");
  PySession& s = f.start();
  s.settings.pytest_root = f.proj();
  const std::string p = f.proj().native();
  // Mixes the kinds of selector: one test, a whole file, a missing file, a directory, and a second
  // test in the first file.
  s.set_select_scope(SelectScope{
      {p + "/tests/test_a.py::test_x", p + "/tests/test_b.py", p + "/missing.py::t", p + "/other", p + "/tests/test_a.py::T::u"},
      {},
      false});
  log::CaptureSink capture;
  const live::TestScope scope = s.load_test_scope();
  const std::vector<std::string> files = module_files(scope);
  // 1 + 1 + 0 + 2 + 1: the missing file adds nothing, the directory adds both of its test files,
  // and `test_a.py` counts again for its second selector. The assertion stops the test before the
  // indexing below.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], "tests/test_a.py");
  EXPECT_EQ(files[1], "tests/test_b.py");
  // Modules follow the order of the selectors, but within one directory the order is left open, so
  // this pair is sorted first.
  EXPECT_EQ(sorted({files[2], files[3]}), (std::vector<std::string>{"other/sub/test_d.py", "other/test_c.py"}));
  EXPECT_EQ(files[4], "tests/test_a.py");
  // Holds only files picked through a `::` id, by relative path and once each; `test_b.py` was
  // selected whole and is absent.
  EXPECT_EQ(scope.selected_files, (std::unordered_set<std::string>{"tests/test_a.py"}));
  EXPECT_EQ(count_containing(capture.messages(log::Level::Error), "Test file not found: " + p + "/missing.py: "), 1u);
}

TEST(TestScope, DirWithoutInitMirrorsOnce) {
  SessionFixture f;
  f.file("tests/test_a.py");
  f.file("tests/test_b.py");
  f.file("pkg/__init__.py");
  f.file("pkg/test_p.py");
  // An empty import directory, so the project is not on the import path to begin with and an
  // insert can be seen.
  fs::create_directories(f.proj() / "src");
  PySession& s = f.start({f.proj() / "src"});
  s.settings.pytest_root = f.proj() / "tests";
  s.set_select_scope(SelectScope{{(f.proj() / "tests").native(), (f.proj() / "pkg").native()}, {}, true});
  log::CaptureSink capture;
  const live::TestScope scope = s.load_test_scope();
  EXPECT_EQ(scope.modules.size(), 3u);
  const std::vector<std::string> msgs = capture.messages();
  EXPECT_EQ(count_containing(msgs, "Test dir without __init__.py, pytest will not recognize the full module name: " +
                                       (f.proj() / "tests").native()),
            1u);
  // The same text without a path also counts one, so `tests` is reported once for its two files
  // and `pkg`, which has an `__init__.py`, is not reported.
  EXPECT_EQ(count_containing(msgs, "Test dir without __init__.py"), 1u);
  EXPECT_EQ(count_containing(msgs, "Mirroring pytest's basedir insert"), 1u);
  // The starting `src` plus one insert makes two, although two directories were selected and three
  // modules loaded.
  EXPECT_EQ(s.live->root_env->import_path.len(), 2u);
}

// Run as the `pytest` script the project is on the import path only through pytest's inserts:
// the root's conftest.py is imported first, whatever the selectors, so the tests import the
// project's package, not the copy installed on the machine.
TEST(TestScope, RootConftestMirrorsTheRootBeforeTestModules) {
  for (const bool conftest : {true, false}) {
    SCOPED_TRACE(conftest ? "root conftest.py" : "none");
    SessionFixture f;
    if (conftest) f.file("conftest.py");
    f.file("pkg/__init__.py", "LIMIT = 1\n");
    f.file("tests/test_a.py", "from pkg import LIMIT\n");
    // Lies beside the project, not in it, and plays the installed copy. Its LIMIT has another
    // value and its `egg-info` directory gives the package the look of an installed distribution.
    const fs::path site = f.tmp.path() / "site";
    testing::write_file(site / "pkg/__init__.py", "LIMIT = 0\n");
    testing::write_file(site / "pkg-0.9.egg-info/PKG-INFO", "Name: pkg\n");
    PySession& s = f.start({site});
    s.settings.pytest_root = f.proj();
    s.set_select_scope(SelectScope{{(f.proj() / "tests").native()}, {}, true});
    s.preload();
    const live::TestScope scope = s.load_test_scope();
    ASSERT_EQ(module_files(scope), (std::vector<std::string>{"tests/test_a.py"}));
    const live::Symbol* limit = testing::def(scope.modules[0].as_file()->scope, "LIMIT");
    ASSERT_NE(limit, nullptr);
    // without it pytest puts only tests/ on the path: `pkg` is whatever the interpreter finds
    EXPECT_EQ(limit->core->alias_count(), conftest ? 1u : 0u);
    EXPECT_EQ(s.live->root_env->import_path.len(), conftest ? 2u : 1u);  // site (, root)
  }
}

TEST(TestScope, SymlinkLoopsEnd) {
  SessionFixture f;
  f.file("tests/a/test_a.py");
  f.file("tests/a/mod.py");
  // Both links lead back to an ancestor, so `tests/a/up/a/up2/a` and so on never runs out, and
  // each level offers two ways on. `tests/self` adds a second name for a directory that is also
  // reached directly.
  fs::create_directory_symlink(f.proj() / "tests", f.proj() / "tests/a/up");
  fs::create_directory_symlink(f.proj() / "tests", f.proj() / "tests/a/up2");
  fs::create_directory_symlink(f.proj() / "tests/a", f.proj() / "tests/self");
  PySession& s = f.start();
  s.settings.pytest_root = f.proj();
  s.set_select_scope(SelectScope{{(f.proj() / "tests").native()}, {}, false});
  const live::TestScope scope = s.load_test_scope();
  // One real file gives one module, however many linked paths lead to it.
  EXPECT_EQ(scope.modules.size(), 1u);
  s.collect_unloaded(f.proj());
  EXPECT_EQ(s.live->pgraph.core.not_loaded.size(), 1u);  // tests/a/mod.py once
}

TEST(TestScope, ModuleByTestId) {
  SessionFixture f;
  f.file("tests/t.py");
  PySession& s = f.start();
  s.settings.pytest_root = f.proj();
  struct Case {
    const char* id;
    // An empty string is a valid answer, for a test that sits directly in the module, so only null
    // marks an expected error.
    const char* class_path;  // null: an error
    const char* error = "";
  };
  // The class path is the text between the first and the last `::`. `tests/t.py::C::D::test_f`
  // gives `C::D`, and brackets get no special treatment, as the third id shows. An id without any
  // `::` is an error even though its file exists.
  const Case cases[] = {
      {"tests/t.py::test_f", ""},
      {"tests/t.py::C::D::test_f", "C::D"},
      {"tests/t.py::C::test_f[a::b]", "C::test_f[a"},
      {"tests/gone.py::test_f", nullptr, "Module not found: test module:tests/gone.py::test_f"},
      {"tests/t.py", nullptr, "Module not found: test module:tests/t.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    live::TestModuleResult r = s.get_module_by_test(c.id);
    if (c.class_path == nullptr) {
      ASSERT_TRUE(std::holds_alternative<live::ModuleError>(r));
      EXPECT_EQ(std::get<live::ModuleError>(r).text(), c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<live::TestModule>(r));
    const live::TestModule& m = std::get<live::TestModule>(r);
    EXPECT_EQ(m.class_path, c.class_path);
    EXPECT_EQ(m.module.core()->rel_path, fs::path("tests/t.py"));
  }
}

TEST(TestScope, CollectUnloaded) {
  SessionFixture f;
  f.file("loaded.py", "import os\n");
  // A last line without a newline still counts, so this file has two lines; `conftest.py` below
  // has two as well, the second one blank.
  f.file("two.py", "a = 1\nb = 2");
  f.file("empty.py");
  f.file("conftest.py", "x = 1\n\n");
  f.file("test_a.py", "x\n");
  f.file("a_test.py", "x\n");
  f.file("migrations/m.py", "x\n");
  // Left out, while `db/alembic/env.py` and the top-level `versions/v.py` are reported: neither
  // `alembic` nor `versions` alone is enough to skip a file.
  f.file("db/alembic/versions/v1.py", "x\n");
  f.file("db/alembic/env.py", "x\n");
  f.file("versions/v.py", "x\n");
  f.file(".hidden/h.py", "x\n");
  f.file("ignored/i.py", "x\n");
  PySession& s = f.start();
  s.set_select_scope(SelectScope{{}, {f.proj() / "ignored"}, false});
  // Loading is the point of this call; it keeps `loaded.py` out of the list collected next.
  f.by_name("loaded");
  s.collect_unloaded(f.proj());
  std::vector<std::string> got;
  for (const pgraph::NotLoadedFile& n : s.live->pgraph.core.not_loaded)
    got.push_back(fmt::format("{}:{}", n.rel_path.native(), n.lines));
  EXPECT_EQ(sorted(got), (std::vector<std::string>{"conftest.py:2", "db/alembic/env.py:1", "empty.py:0", "two.py:2",
                                                   "versions/v.py:1"}));
}

// The end-of-run coverage figures with the Python session as the source loader: lines come
// from the texts it analysed.
TEST(TestScope, CoverageReportReadsTheSessionsSources) {
  SessionFixture f;
  f.file("m.py", "import os\n\ndef f():\n    return 1\n");
  PySession& s = f.start();
  (void)f.by_name("m");
  pgraph::CorePGraph& graph = s.live->pgraph.core;
  pgraph::SourceModuleCore* m = nullptr;
  for (auto it = graph.modules.iter(); auto* box = it.next();)
    if ((*box)->inner->name == "m") m = box->get();
  ASSERT_NE(m, nullptr);
  // Probes at the starts of lines 1, 3 and 4; the first two ran.
  m->probe_offsets = {pgraph::SourceOffset(0), pgraph::SourceOffset(11), pgraph::SourceOffset(20)};
  graph.global_hits[m] = {0, 1};
  live::PGraphCoverage cov = live::PGraphCoverage::create(graph, s);
  EXPECT_EQ(cov.report, (live::CoverageReport{0, 0, 1, 3, 2, 3, 2}));
  ASSERT_EQ(cov.files.size(), 1u);
  EXPECT_EQ(cov.files[0].probe_lines, (std::vector<uint32_t>{1, 3, 4}));
}

TEST(TestScope, SourceFilesAndPositions) {
  SessionFixture f;
  f.file("m.py", "x = 1\ny = 2\n");
  PySession& s = f.start();
  const PyModuleRef m = f.by_name("m");
  const pgraph::SourceFile* src = s.find_source_file(f.lpath("m.py"));
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->text(), "x = 1\ny = 2\n");
  EXPECT_EQ(s.find_source_file(f.lpath("nothing.py")), nullptr);
  // `x = 1` and its newline fill bytes 0 to 5, so offset 6 is the `y` that opens the second line.
  // Lines count from one, columns from zero.
  EXPECT_EQ(s.format_pos(m.as_source()->core(), pgraph::SourceOffset(6)),
            fmt::format("File \"{}\", line 2, col 0", (f.proj() / "m.py").native()));
}

}  // namespace
}  // namespace vorn::py_source
