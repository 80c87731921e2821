// The Cython import scan: the line rules, include trees in the content hash, and the import
// edges of Cython modules in a session.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "py_source/cython_ast.h"
#include "py_source/package_files.h"
#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::SessionFixture;
namespace fs = std::filesystem;

// Checks the Cython import scan from single lines up to whole sessions. Text goes through
// parse_text into a map of module to imported names plus a list of includes; relative names are
// resolved against the file's directory, includes feed the content hash, and a session turns the
// imports into module edges. This helper prints the map for comparison, and an empty name, which
// shows as a bare comma, stands for the import of the module itself.
std::string show(const CythonImports& imports) {
  std::string out;
  for (const auto& [m, names] : imports) {
    out += m + "{";
    for (const std::string& n : names) out += n + ",";
    out += "} ";
  }
  return out;
}

TEST(CythonScan, LineRules) {
  struct Case {
    const char* text;
    const char* imports;
    std::vector<std::string> includes = {};
  };
  // A parsed import has the empty name in its set, so "cimport numpy" shows as numpy{,}. The from
  // forms add the names as spelled in the source module: "b as c" records b, not c, and a star or
  // an empty item adds nothing further.
  const Case cases[] = {
      {"cimport numpy", "numpy{,} "},
      {"  cimport x.y as z  ", "x.y{,} "},
      {"cimport ", ""},
      {"# cimport commented", ""},
      {"from pkg.mod cimport (a, b as c, *)", "pkg.mod{,a,b,} "},
      {"from pkg.mod cimport a,, b", "pkg.mod{,a,b,} "},
      {"from pkg import x as y", "pkg{,x,} "},
      {"from libc.stdlib cimport malloc", "libc.stdlib{,malloc,} "},
      {"from . cimport sib", ".{,sib,} "},
      {"from pkg", ""},
      {"import os, sys", "os,{,} "},
      {"    import json", "json{,} "},
      {"impo", ""},
      {"include \"defs.pxi\"", "", {"defs.pxi"}},
      {"include \"\"", ""},
      {"include defs.pxi", ""},
      {"from a cimport (b,\n    c)", "a{,b,} "},  // continuation lines contribute nothing
      {"cdef extern from \"x.h\":\r\n    int f()\r\n", ""},
  };
  for (const Case& c : cases) {
    // Puts the case's text into a failure message, as the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.text);
    CythonImports imports;
    const std::vector<std::string> includes = CythonAst::parse_text(c.text, imports);
    EXPECT_EQ(show(imports), c.imports);
    EXPECT_EQ(includes, c.includes);
  }
}

TEST(CythonScan, RelativeImports) {
  log::CaptureSink capture;
  struct Case {
    const char* text;
    const char* file;
    std::optional<std::string> name;
  };
  // One dot means the directory holding the file and each further dot goes up one level. From
  // pkg/sub/m.pyx, ".x" is pkg.sub.x and "..x" is pkg.x; a third dot would reach the source root,
  // which has no package name.
  const Case cases[] = {
      {".x", "pkg/sub/m.pyx", "pkg.sub.x"},
      {"..x", "pkg/sub/m.pyx", "pkg.x"},
      {".", "pkg/sub/m.pyx", "pkg.sub"},
      {"...x", "pkg/sub/m.pyx", std::nullopt},  // exactly the root: an error
      {"....x", "pkg/sub/m.pyx", std::nullopt},  // beyond: silence
      {".x", "m.pyx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CythonAst::resolve_relative(c.text, c.file), c.name);
  }
  // Three cases give no name but only two report it: three dots from a directory two deep, and one
  // dot from the root itself, where the parent directory prints as empty. The four-dot case adds
  // no message.
  EXPECT_EQ(capture.messages(log::Level::Error),
            (std::vector<std::string>{
                "Cython relative import with 3 dots escapes source root: ...x in parent dir pkg/sub",
                "Cython relative import with 1 dots escapes source root: .x in parent dir "}));
}

// Creates the workspace in the constructor, so files can be hashed without starting a session.
struct ScanFixture : SessionFixture {
  ScanFixture() {
    workspace = std::make_unique<env::Workspace>(env::Workspace::create(proj(), env::CiMeta{}));
  }
  // Builds a new CythonAst on each call, so a file rewritten between two calls is hashed with its
  // new contents.
  pgraph::ModuleHash hash(const std::string& rel) { return CythonAst(lpath(rel), *workspace).content_hash(); }
};

TEST(CythonScan, IncludeTreesInTheHash) {
  ScanFixture f;
  f.file("a.pyx", "include \"b.pxi\"\ncimport dep\n");
  f.file("b.pxi", "include \"a.pyx\"\n");
  f.file("twice.pyx", "include \"c.pxi\"\ninclude \"c.pxi\"\n");
  f.file("c.pxi", "x = 1\n");
  f.file("tmpl.pyx", "include \"gen.pxi\"\n");
  // Only the .in template exists on disk. The later edit to it changes tmpl.pyx's hash, which
  // shows that it is found when gen.pxi itself is absent.
  f.file("gen.pxi.in", "{{py: x}}\n");
  f.file("sub/up.pyx", "include \"../c.pxi\"\ninclude \"../../outside.pxi\"\ninclude \"/etc/hostname\"\n");
  f.file("fifo.pyx", "include \"pipe.pxi\"\n");
  f.file("dep.pxd", "cdef int y\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that tried to
  // read this one would hang the test.
  ASSERT_EQ(::mkfifo((f.proj() / "pipe.pxi").c_str(), 0600), 0);

  const pgraph::ModuleHash a = f.hash("a.pyx");  // the include cycle ends
  const pgraph::ModuleHash twice = f.hash("twice.pyx");
  const pgraph::ModuleHash tmpl = f.hash("tmpl.pyx");
  // Capture begins after the first three hashes, so the count below covers only up.pyx and
  // fifo.pyx.
  log::CaptureSink capture;
  f.hash("sub/up.pyx");
  f.hash("fifo.pyx");  // a FIFO is not read: not found
  const std::vector<std::string> msgs = capture.messages();
  // Two of the three come from up.pyx and one from the FIFO. "../c.pxi" leads from sub back to a
  // file in the project, so it is not among them.
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.starts_with("Cython include not resolved: "); }),
            3);

  // The hash is over the whole tree: an included file changes it, a cimported one does not.
  f.file("c.pxi", "x = 2\n");
  EXPECT_NE(f.hash("twice.pyx"), twice);
  f.file("gen.pxi.in", "{{py: y}}\n");
  EXPECT_NE(f.hash("tmpl.pyx"), tmpl);
  f.file("dep.pxd", "cdef int z\n");
  // "cimport dep" counts only as text inside a.pyx, so editing dep.pxd leaves this hash as it was.
  EXPECT_EQ(f.hash("a.pyx"), a);
  // The new line is just a comment and the include cycle stays in place, so the hash follows the
  // included text and not only the imports found in it.
  f.file("b.pxi", "include \"a.pyx\"\n# edit\n");
  EXPECT_NE(f.hash("a.pyx"), a);

  // An unreadable file hashes a marker and its path.
  const pgraph::ModuleHash missing = f.hash("missing.pyx");
  EXPECT_NE(missing, pgraph::ModuleHash{});
  EXPECT_NE(missing, f.hash("missing2.pyx"));
}

TEST(CythonScan, TwiceIncludedFeedsTheCycleMarker) {
  // The same include twice differs from one include of a file holding the text twice.
  ScanFixture f;
  f.file("one.pyx", "include \"c.pxi\"\ninclude \"c.pxi\"\n");
  f.file("two.pyx", "include \"c.pxi\"\ninclude \"d.pxi\"\n");
  f.file("c.pxi", "x = 1\n");
  f.file("d.pxi", "x = 1\n");
  EXPECT_NE(f.hash("one.pyx"), f.hash("two.pyx"));
}

TEST(CythonScan, ModuleEdges) {
  SessionFixture f;
  f.file("pkg/__init__.py");
  f.file("pkg/mod/__init__.py");
  f.file("pkg/mod/a.py");
  f.file("pkg/mod/b.py");
  f.file("pkg/sib.pxd");
  f.file("pkg/fast.pyx",
         "from pkg.mod cimport (a, b as c, *)\n"
         "from libc.stdlib cimport malloc\n"
         "from libcpp.vector cimport vector\n"
         "cimport cpython\n"
         "# cimport commented\n"
         "from . cimport sib\n"
         "import json\n"
         "cimport nosuch\n");
  PySession& s = f.start();
  log::CaptureSink capture;
  const PyModuleRef fast = f.by_name("pkg.fast");
  EXPECT_FALSE(fast.is_source());
  EXPECT_NE(fast.core().hash, pgraph::ModuleHash{});
  EXPECT_EQ(fast.as_binary()->cython, nullptr);  // dropped after the walk
  std::vector<std::string> edges;
  for (const pgraph::ModuleCore* m : fast.core().imported_mods) edges.emplace_back(m->name);
  // Sorting makes the comparison independent of the order in which the set yields its modules.
  std::sort(edges.begin(), edges.end());
  // "from . cimport sib" gives both pkg and pkg.sib, and the names a and b become edges because
  // they are submodules of pkg.mod. The libc, libcpp and cpython imports give neither an edge nor
  // an error, while nosuch gives the one error checked next.
  EXPECT_EQ(edges, (std::vector<std::string>{"json", "pkg", "pkg.mod", "pkg.mod.a", "pkg.mod.b", "pkg.sib"}));
  EXPECT_EQ(capture.messages(log::Level::Error),
            (std::vector<std::string>{fmt::format("Cython import not resolved: nosuch imported by {}",
                                                  f.lpath("pkg/fast.pyx").display())}));
  // Tarjan's algorithm keeps a module on the stack until its import cycle is complete, so an empty
  // stack means that the load closed every group it opened.
  EXPECT_TRUE(s.tarjan_stack.empty());
}

TEST(CythonScan, ImportCycleWithASourceModule) {
  SessionFixture f;
  f.file("pkg/__init__.py");
  f.file("pkg/cy.pyx", "import pkg.py_side\n");
  f.file("pkg/py_side.py", "import pkg.cy\n");
  PySession& s = f.start();
  log::CaptureSink capture;
  // Loading py_side pulls in pkg.cy, whose scanned import leads back to py_side while that is
  // still loading. The cycle therefore crosses from a source module to a binary one.
  const PyModuleRef py_side = f.by_name("pkg.py_side");
  const PyModuleRef cy = f.by_name("pkg.cy");
  EXPECT_TRUE(cy.core().imported_mods.contains(&py_side.core()));
  EXPECT_TRUE(py_side.core().imported_mods.contains(&cy.core()));
  EXPECT_TRUE(s.tarjan_stack.empty());
  const std::vector<std::string> msgs = capture.messages();
  // Both modules belong to one group, so a single message reports the two nodes, with the Cython
  // file as its last entry.
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [&](const std::string& m) {
                            return m.starts_with("Circular imports resolved (2 nodes): ") &&
                                   m.ends_with("  [cython] " + (f.proj() / "pkg/cy.pyx").native());
                          }),
            1);
}

TEST(CythonScan, OutsideTheProjectsAPlainBinaryModule) {
  SessionFixture f;
  const fs::path ext = f.tmp.path() / "ext";
  testing::write_file(ext / "outside.pyx", "cimport anything\n");
  // ext is passed to start next to the project directory but lies outside it, which is what sets
  // this module apart from pkg.fast above.
  PySession& s = f.start({f.proj(), ext});
  ModuleResult r = s.get_module_by_path(s.workspace().resolve_path((ext / "outside.pyx").native()), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<PyModuleRef>(r));
  const PyModuleRef m = std::get<PyModuleRef>(r);
  // The file's cimport leaves no trace: the hash keeps its zero value and there are no edges. A
  // scanned file has a nonzero hash, even when it cannot be read.
  EXPECT_EQ(m.core().hash, pgraph::ModuleHash{});
  EXPECT_TRUE(m.core().imported_mods.empty());
}

// Cython's own sources, as Debian ships them: every file scans, imports come out.
TEST(CythonScan, DebianCythonCorpus) {
  const fs::path root = "/usr/lib/python3/dist-packages";
  if (!fs::is_directory(root / "Cython")) GTEST_SKIP() << "cython3 is not installed";
  SessionFixture f;
  f.start();
  size_t files = 0, with_imports = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "Cython")) {
    const std::string ext = e.path().extension().native();
    if (ext != ".pyx" && ext != ".pxd") continue;
    ++files;
    const CythonAst ast(f.workspace->resolve_path(e.path().native()), *f.workspace);
    EXPECT_NE(ast.content_hash(), pgraph::ModuleHash{});
    // The bool adds 0 or 1, so this counts the files with at least one import.
    with_imports += !ast.imports().empty();
  }
  // The lower bounds keep the test from passing on an almost empty directory or on a scan that
  // finds next to nothing.
  EXPECT_GE(files, 100u);
  EXPECT_GE(with_imports, files / 2);
}

}  // namespace
}  // namespace vorn::py_source

namespace vorn::py_source {
namespace {

// Every prefix of the texts the readers take from installed packages and Cython sources.
TEST(PackageFiles, TruncationSweep) {
  // The texts mix CRLF and LF endings, stray spaces, quotes, parentheses and relative names, so
  // the cuts fall inside each kind of token.
  const std::string texts[] = {
      "Metadata-Version: 2.1\r\n NAME :  PyYAML \r\nName: later\n",
      "# c\nimport os\n\"spaced dir\"\n./sub/..\r\n/abs\n",
      "from ..pkg cimport (a, b as c, *)\ninclude \"x.pxi\"\ncimport libc.stdlib\nfrom . import (x)\n",
  };
  for (const std::string& t : texts) {
    // The bound is inclusive: n = 0 gives the empty input and n = t.size() the whole text.
    for (size_t n = 0; n <= t.size(); ++n) {
      // The view has no terminator at n, and the next byte is still text from t, so the readers
      // must go by its length.
      const std::string_view p(t.data(), n);
      (void)metadata_name(p);
      for (const fs::path& d : pth_dirs(p, "/d")) EXPECT_TRUE(d.is_absolute());
      CythonImports imports;
      (void)CythonAst::parse_text(p, imports);
      // Only names with a leading dot are relative. With a file two directories deep, "..pkg"
      // still resolves, to a.pkg.
      for (const auto& [name, names] : imports)
        if (name.starts_with('.')) (void)CythonAst::resolve_relative(name, "a/b/c.pyx");
    }
  }
  // The key matches in any case and with spaces around it, the value loses its spaces and carriage
  // return, and the first match wins over the later "Name: later".
  EXPECT_EQ(metadata_name(texts[0]), "PyYAML");
  EXPECT_EQ(metadata_name("Version: 1\n"), std::nullopt);
  // The comment, the import line and the quoted line give no directory. A relative entry is joined
  // to /d with its dots kept as written, while /abs stays as it is.
  EXPECT_EQ(pth_dirs(texts[1], "/d"), (std::vector<fs::path>{"/d/./sub/..", "/abs"}));
}

}  // namespace
}  // namespace vorn::py_source
