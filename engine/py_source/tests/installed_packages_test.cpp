// Installed packages scanned from external import directories, registered packages, the
// import hook's instrumentation decision and pytest's base-directory insertion.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/log.h"
#include "session_fixture.h"

namespace vorn::py_source {
namespace {

using testing::SessionFixture;
using testing::write_file;
namespace fs = std::filesystem;

// The absolute file of a module (its logical path mapped back).
std::string module_file(PySession& s, std::string_view name) {
  std::optional<PyModuleRef> m = s.find_module(name);
  if (!m) return "<none>";
  return s.workspace().try_abs_path(m->core().logical_path()).value_or("<no root>").native();
}

using testing::count_containing;

// Adds a directory named site next to the project, standing for an installed-packages directory.
// The list given to start is the import order, so the project comes first and wins over an
// installed module of the same name. The directory is created even when a test writes nothing into
// it.
struct SiteFixture : SessionFixture {
  fs::path site() const { return tmp.path() / "site"; }
  void site_file(const std::string& rel, std::string_view text = "") { write_file(site() / rel, text); }
  PySession& start_with_site() {
    fs::create_directories(site());
    return start({proj(), site()});
  }
};

// Each entry written below exercises one naming rule of the scan, and the table further down gives
// the file each name must map to.
TEST(Preload, NamesInstalledModules) {
  SiteFixture f;
  f.file("mymod.py");
  f.file("mypkg/__init__.py");
  f.site_file("mymod.py");
  f.site_file("mypkg.py");
  f.site_file("yaml/__init__.py");
  // The header is read loosely: the leading spaces, the lower-case key and the blanks around the
  // colon are all accepted, and the first name line wins. The module is therefore PyYAML and not
  // Other.
  f.site_file("PyYAML-6.0.dist-info/METADATA", "Metadata-Version: 2.1\n  name : PyYAML \nName: Other\n");
  f.site_file("Old-1.0.egg-info/PKG-INFO", "Name: old_pkg\n");
  // With neither METADATA nor PKG-INFO to read a name from, the directory's own name, suffix
  // included, becomes the module name.
  f.site_file("Bare-1.0.dist-info/RECORD");
  // The package and its metadata directory both claim the name pluggy. The package must win, and
  // the name counts once in the total checked below.
  f.site_file("pluggy/__init__.py");
  f.site_file("pluggy-1.0.dist-info/METADATA", "Name: pluggy\n");
  f.site_file("nsonly/mod.py");
  f.site_file("_speed.cpython-311-x86_64-linux-gnu.so");
  f.site_file("_old.so");
  f.site_file(".hidden/__init__.py");
  f.site_file("__pycache__/x.pyc");
  // A regular package by its contents, yet skipped because its name looks like a virtual
  // environment.
  f.site_file("myvenv/__init__.py");
  f.site_file("README.txt");
  PySession& s = f.start_with_site();
  // Installed after the session has started, so the counts below cover the messages of preload
  // alone.
  log::CaptureSink capture;
  s.preload();
  const std::string site = f.site().native();
  struct Case {
    const char* name;
    std::string file;  // "<none>" when not preloaded
  };
  const Case cases[] = {
      {"mymod", (f.proj() / "mymod.py").native() + "<not loaded>"},
      {"mypkg", site + "/mypkg.py"},  // a package in the project does not shadow a file
      {"yaml", site + "/yaml/__init__.py"},
      {"PyYAML", site + "/PyYAML-6.0.dist-info"},
      {"old_pkg", site + "/Old-1.0.egg-info"},
      {"Bare-1.0.dist-info", site + "/Bare-1.0.dist-info"},
      {"pluggy", site + "/pluggy/__init__.py"},  // the package, whatever the listing order
      {"nsonly", site + "/nsonly"},
      {"_speed", site + "/_speed.cpython-311-x86_64-linux-gnu.so"},
      {"_old", site + "/_old.so"},
      {".hidden", "<none>"},
      {"__pycache__", "<none>"},
      {"myvenv", "<none>"},
      {"README", "<none>"},
      {"README.txt", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's text for mymod is not compared. The project has a file of that name, so preload
    // must register nothing for it, and the name stays free until something imports it.
    if (std::string_view(c.name) == "mymod") {
      EXPECT_FALSE(s.find_module("mymod").has_value());
      continue;
    }
    EXPECT_EQ(module_file(s, c.name), c.file);
  }
  // Installed modules are registered as binary ones: the file is not analyzed as source, and its
  // hash stays at the default value.
  const PyModuleRef yaml = *s.find_module("yaml");
  EXPECT_FALSE(yaml.is_source());
  EXPECT_EQ(yaml.core().hash, pgraph::ModuleHash{});
  const std::vector<std::string> msgs = capture.messages();
  EXPECT_EQ(count_containing(msgs, "Project module overrides installed package: mymod.py -> " + site + "/mymod.py"), 1u);
  EXPECT_EQ(count_containing(msgs, "Installed module without metadata: Bare-1.0.dist-info"), 1u);
  // The nine are mypkg, yaml, PyYAML, old_pkg, Bare-1.0.dist-info, pluggy, nsonly, _speed and
  // _old. The overridden mymod and the skipped entries are not counted.
  EXPECT_EQ(count_containing(msgs, "Detected 9 installed packages in " + site), 1u);
  // The project's own mymod resolves from the project.
  EXPECT_EQ(module_file(s, "mymod"), "<none>");
  // Loading by name now finds the project's file, which shows that the installed copy did not take
  // the name first.
  EXPECT_TRUE(f.by_name("mymod").is_source());

  // A second preload scans nothing again and re-creates nothing.
  const size_t before = s.binary_modules.size();
  // A fresh sink, so that the message counted below can come only from the second call.
  log::CaptureSink again;
  s.preload();
  EXPECT_EQ(s.binary_modules.size(), before);
  EXPECT_EQ(count_containing(again.messages(), "External dir already loaded: " + site), 1u);
}

// Covers which lines of a path file add a directory, and that a directory reached again through
// another spelling is read once.
TEST(Preload, PathConfigurationFiles) {
  SiteFixture f;
  f.site_file("extra/inextra.py");
  f.site_file("spaced dir/inspaced.py");
  f.site_file("later dir/inlater.py");
  // The comment, the import line and the blank line add nothing. Surrounding blanks and a carriage
  // return are stripped, so the fourth line gives extra. The dot is the site directory itself, and
  // extra/../extra/. is extra once more.
  f.site_file("a.pth",
              "# comment\n"
              "import os; os.environ\r\n"
              "\n"
              "  extra  \r\n"
              ".\n"
              "extra/../extra/.\n"
              "spaced dir\n"
              "later dir\n");
  // Points at its own directory and at the parent, which is the site directory being scanned.
  // Without a record of the directories already visited the scan would never end.
  f.site_file("loop/self.pth", ".\n..\n");
  f.site_file("b.pth", "loop\n");
  f.site_file("proj.pth", f.proj().native() + "\n");
  f.site_file("missing.pth", "no/such/dir\n");
  // These bytes are not valid UTF-8. The scan has to get past such a file and still handle the
  // others.
  f.site_file("bad.pth", std::string("\xff\xfe\n", 3));
  f.file("projonly.py");
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that opened every
  // .pth entry would hang here. It must be reported as unreadable instead.
  ASSERT_EQ(::mkfifo((f.site() / "fifo.pth").c_str(), 0600), 0);
  PySession& s = f.start_with_site();
  log::CaptureSink capture;
  s.preload();  // ends: the FIFO is not read, `.` and `..` lines are the same directories
  const std::string site = f.site().native();
  EXPECT_EQ(module_file(s, "inextra"), site + "/extra/inextra.py");
  EXPECT_EQ(module_file(s, "inspaced"), "<none>");  // the first line with a space is ignored
  EXPECT_EQ(module_file(s, "inlater"), site + "/later dir/inlater.py");
  // The path file names the project directory, but its modules must not be registered as installed
  // ones.
  EXPECT_EQ(module_file(s, "projonly"), "<none>");
  const std::vector<std::string> msgs = capture.messages();
  EXPECT_EQ(count_containing(msgs, "Reading external dir: " + site + "/extra"), 1u);
  EXPECT_EQ(count_containing(msgs, "Reading external dir: " + site + "/loop"), 1u);
  EXPECT_EQ(count_containing(msgs, "Reading external dir: "), 4u);  // site, extra, later dir, loop
  // Four repeats are certain: the dot and the second spelling of extra in a.pth, and both lines of
  // self.pth. The bound is a minimum because other path files may lead to a known directory too.
  EXPECT_GE(count_containing(msgs, "External dir already loaded: "), 4u);
  EXPECT_EQ(count_containing(msgs, "Project dir reached as an external dir, not scanning: " + f.proj().native()), 0u)
      << "the project's import dir is marked scanned before any external dir";
  EXPECT_EQ(count_containing(msgs, "Cannot read path configuration file: " + site + "/fifo.pth"), 1u);
}

// The project's own package installed too (Debian's older copy, a wheel, an editable
// install): its metadata names the project's module, which must stay the project's, so that
// `from pkg.mod import NAME` links to the project's symbol.
TEST(Preload, ProjectPackageAlsoInstalled) {
  struct Case {
    const char* what;
    // Pairs of a path below the site directory and the text of that file.
    std::vector<std::pair<std::string, std::string>> site_files;
    // The project is on the import path only once pytest inserts its root while collecting
    // (the `pytest` script with a root conftest.py), after the scan.
    bool inserted_later = false;
  };
  // Named once here because the editable case below uses it as a key beside two literal names.
  const std::string pth = "__editable__.pkg-1.0.pth";
  // Here the installed copy has NAME = 0 while the project's has a dictionary, so a link to the
  // wrong copy would reach a different symbol.
  const std::vector<std::pair<std::string, std::string>> debian = {
      {"pkg/__init__.py", ""}, {"pkg/mod.py", "NAME = 0\n"}, {"pkg-0.9.egg-info/PKG-INFO", "Name: pkg\n"}};
  const Case cases[] = {
      {"egg-info beside the installed package", debian},
      {"the same, the project's root inserted later", debian, true},
      {"dist-info alone", {{"pkg-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: pkg\n"}}},
      {"editable install: a finder module and a path file",
       {{"pkg-1.0.dist-info/METADATA", "Name: pkg\n"},
        {"__editable___pkg_1_0_finder.py", "MAPPING = {}\n"},
        {pth, "import __editable___pkg_1_0_finder; __editable___pkg_1_0_finder.install()\n"}}},
      {"file module's metadata", {{"single-2.0.dist-info/METADATA", "Name: single\n"}}},
      {"dotted name under a namespace package", {{"ns.inner-1.0.egg-info/PKG-INFO", "Name: ns.inner\n"}}},
  };
  // (module a name is imported from, the name)
  const std::pair<const char*, const char*> imported[] = {{"pkg.mod", "NAME"}, {"single", "ONE"}, {"ns.inner.mod", "VALUE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SiteFixture f;
    f.file("pkg/__init__.py");
    f.file("pkg/mod.py", "NAME = {'key': 1}\n");
    f.file("single.py", "ONE = 1\n");
    f.file("ns/inner/__init__.py");
    f.file("ns/inner/mod.py", "VALUE = 2\n");
    f.file("user.py", "from pkg.mod import NAME\nfrom single import ONE\nfrom ns.inner.mod import VALUE\n");
    f.file("tests/__init__.py");
    for (const auto& [rel, text] : c.site_files) f.site_file(rel, text);
    fs::create_directories(f.site());
    // In the late case the session starts with the site directory alone, so the scan cannot rely
    // on the import path to know which names belong to the project.
    PySession& s = c.inserted_later ? f.start({f.site()}) : f.start_with_site();
    // Set before preload, because it is the only hint the scan has that the project's root will
    // become importable.
    if (c.inserted_later) s.settings.pytest_root = f.proj();
    s.preload();
    // The tests directory is a package, so its base directory is the project root, which is what
    // pytest would insert while collecting from it.
    if (c.inserted_later) s.mirror_pytest_insert(f.proj() / "tests", f.proj());
    // Checked before anything is imported: a metadata entry registered under one of these names
    // would answer the later import in place of the project's module.
    for (const char* installed : {"pkg", "single", "ns.inner"}) EXPECT_FALSE(s.find_module(installed).has_value()) << installed;
    // Loading user also loads the modules it imports from, so the lookups in the loop below find
    // them already linked.
    const live::Scope& user = f.by_name("user").as_source()->file->scope;
    for (const auto& [module, name] : imported) {
      SCOPED_TRACE(module);
      const PyModuleRef from = f.by_name(module);
      ASSERT_TRUE(from.is_source());
      const live::Symbol* alias = def(user, name);
      const live::Symbol* target = def(from.as_source()->file->scope, name);
      ASSERT_NE(alias, nullptr);
      ASSERT_NE(target, nullptr);
      // An imported name is an alias with a single target. Comparing the core pointers proves it
      // is the project's very symbol and not another one with the same name.
      ASSERT_EQ(alias->core->alias_count(), 1u);
      EXPECT_EQ(alias->core->alias_target(0), target->core);
    }
  }
}

// A path file in the site directory leads into the project's source tree. Scanning it would
// register project files as installed modules, so the directory is refused with a warning.
TEST(Preload, ProjectDirReachedAsExternal) {
  SiteFixture f;
  f.file("src/projonly.py");
  f.file("src/other/inside.py");
  f.site_file("p.pth", (f.proj() / "src").native() + "\n");
  f.site_file("pkglink/__init__.py");
  PySession& s = f.start({f.site()});  // the project is not an import dir here
  log::CaptureSink capture;
  s.preload();
  EXPECT_EQ(count_containing(capture.messages(log::Level::Warning),
                             "Project dir reached as an external dir, not scanning: " + (f.proj() / "src").native()),
            1u);
  EXPECT_FALSE(s.find_module("projonly").has_value());
}

// Returns the standard output of a shell command. A non-zero exit status adds a test failure but
// the text is still returned, so the caller carries on. Standard error is not captured unless the
// command redirects it.
std::string run(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Closing the pipe waits for the command to end and yields its status, so this has to follow the
  // read loop. The output is added to the failure because it usually holds the reason.
  if (::pclose(pipe) != 0) ADD_FAILURE() << "failed: " << cmd << "\n" << out;
  return out;
}

// Every module the interpreter's own listing finds on its import path is preloaded, from the
// directory the interpreter finds it in. Starts a session over that import path.
void check_against_interpreter(SessionFixture& f, const std::string& python, const fs::path& venv_dir) {
  // Prints a D line for each existing directory on the import path, then an M line with name and
  // directory for each module. The text is passed inside double quotes in the shell, so the script
  // itself may use only single quotes.
  const char* script =
      "import pkgutil, sys, os\n"
      "dirs = [p for p in sys.path if p and os.path.isdir(p)]\n"
      "print('\\n'.join('D ' + d for d in dirs))\n"
      "for m in pkgutil.iter_modules(dirs):\n"
      "    print('M', m.name, m.module_finder.path)\n";
  // Isolated mode keeps the working directory, the user's packages and the Python environment
  // variables off the import path. Otherwise the listing would depend on who runs the test and
  // from where.
  const std::string out = run("cd / && " + python + " -I -c \"" + script + "\"");
  std::vector<fs::path> dirs;
  std::vector<std::pair<std::string, std::string>> listed;
  // The lines below are views into out, so out must stay alive and unchanged until the loop has
  // copied what it needs.
  std::string_view rest = out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves an empty rest, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("D ")) dirs.emplace_back(line.substr(2));
    if (line.starts_with("M ")) {
      const std::string_view r = line.substr(2);
      // Splits at the first blank only. A module name has none, while the directory after it may.
      const size_t sp = r.find(' ');
      listed.emplace_back(std::string(r.substr(0, sp)), std::string(r.substr(sp + 1)));
    }
  }
  // An empty or broken listing would let the comparison loop pass without checking anything.
  ASSERT_GT(listed.size(), 100u);
  // The project goes first, as on a real import path, so its modules shadow those the interpreter
  // listed.
  std::vector<fs::path> import_dirs{f.proj()};
  import_dirs.insert(import_dirs.end(), dirs.begin(), dirs.end());
  PySession& s = f.start(import_dirs);
  s.settings.venv.dir = venv_dir;
  s.preload();
  size_t mismatches = 0;
  for (const auto& [name, dir] : listed) {
    // Directories named like virtual environments are never scanned, the stdlib's own too;
    // project modules shadow installed ones.
    if (name == "venv" || fs::exists(f.proj() / name) || fs::exists(f.proj() / (name + ".py"))) {
      // Shadowed and skipped names must be absent altogether, not registered under some other
      // file.
      EXPECT_FALSE(s.find_module(name).has_value()) << name;
      continue;
    }
    const std::string file = module_file(s, name);
    // The slash matters: without it /usr/lib/python3 would also accept a file below
    // /usr/lib/python3.11.
    if (!file.starts_with(dir + "/")) {
      ++mismatches;
      ADD_FAILURE() << name << " listed in " << dir << ", preloaded as " << file;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GE(s.modules_by_name.size(), listed.size());  // extras: metadata names, plain directories
}

TEST(Preload, InterpreterImportPathOracle) {
  SessionFixture f;
  check_against_interpreter(f, "/usr/bin/python3", "/usr");
}

// A venv over the system packages with an offline install and an editable one, and a
// namespace package split between the project and the venv.
TEST(Preload, VirtualEnvironment) {
  SessionFixture f;
  const fs::path t = f.tmp.path();
  // The distribution is called fix-pkg and its package fixpkg, so one install must give two module
  // names. The second project does the same for an editable install.
  write_file(t / "fixpkg/setup.py", "from setuptools import setup\nsetup(name='fix-pkg', version='1.0', packages=['fixpkg'])\n");
  write_file(t / "fixpkg/fixpkg/__init__.py", "");
  write_file(t / "edpkg/setup.py", "from setuptools import setup\nsetup(name='ed-pkg', version='1.0', packages=['edpkg'])\n");
  write_file(t / "edpkg/edpkg/__init__.py", "");
  // No __init__.py on either side, so nspkg is a namespace package with one part in the project
  // and one in the environment.
  f.file("nspkg/a.py");
  const fs::path venv = t / "env";
  const std::string site = (venv / "lib/python3.11/site-packages").native();
  write_file(site + "/nspkg/b.py", "");
  write_file(site + "/oldns/__init__.py", "__path__ = __import__('pkgutil').extend_path(__path__, __name__)\n");
  // The environment is created without pip, so the system's pip installs into it. Without an index
  // nothing is downloaded, and without build isolation the build uses the setuptools visible
  // through the system packages.
  const std::string pip = "/usr/bin/python3 -m pip --python " + (venv / "bin/python").native() +
                          " install -q --no-index --no-build-isolation ";
  // The steps are chained, so a failing one stops the rest. Each sends its errors to standard
  // output so that a failure shows them.
  run("/usr/bin/python3 -m venv --system-site-packages --without-pip " + venv.native() + " 2>&1 && " + pip +
      (t / "fixpkg").native() + " 2>&1 && " + pip + "-e " + (t / "edpkg").native() + " 2>&1");
  log::CaptureSink capture;
  check_against_interpreter(f, (venv / "bin/python").native(), venv);
  PySession& s = *f.session;
  EXPECT_EQ(module_file(s, "fixpkg"), site + "/fixpkg/__init__.py");
  // The distribution's name comes from the metadata, while the directory uses the normalized
  // spelling with an underscore.
  EXPECT_EQ(module_file(s, "fix-pkg"), site + "/fix_pkg-1.0.dist-info");
  // The editable install is followed to the source directory, outside the environment.
  EXPECT_EQ(module_file(s, "edpkg"), (t / "edpkg/edpkg/__init__.py").native());
  EXPECT_EQ(module_file(s, "oldns"), site + "/oldns/__init__.py");
  EXPECT_EQ(module_file(s, "json"), "/usr/lib/python3.11/json/__init__.py");
  // The project holds a part of the namespace package, so the installed part is not registered
  // under that name.
  EXPECT_FALSE(s.find_module("nspkg").has_value());
  EXPECT_EQ(count_containing(capture.messages(), "Project module overrides installed package: nspkg -> " + site + "/nspkg"), 1u);
  EXPECT_TRUE(f.by_name("nspkg.a").is_source());
}

TEST(RegisterPackage, Cases) {
  SiteFixture f;
  f.file("known/__init__.py");
  f.file("other/__init__.py");
  f.site_file("newpkg/__init__.py");
  f.site_file("bare/x.txt");
  PySession& s = f.start_with_site();
  log::CaptureSink capture;

  // A dotted name is refused with an error, and the two lookups below show that neither the child
  // nor its parent is left behind.
  const std::optional<live::Error> child = s.register_package("a.b", f.site() / "newpkg");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(std::string(child->what()), "Cannot register child package: a.b at " + (f.site() / "newpkg").native());
  EXPECT_FALSE(s.find_module("a.b").has_value());
  EXPECT_FALSE(s.find_module("a").has_value());

  // An empty result means success. A directory with an __init__.py is registered as that file, one
  // without as the directory itself.
  EXPECT_FALSE(s.register_package("newpkg", f.site() / "newpkg").has_value());
  EXPECT_EQ(module_file(s, "newpkg"), (f.site() / "newpkg/__init__.py").native());
  EXPECT_FALSE(s.register_package("bare", f.site() / "bare").has_value());
  EXPECT_EQ(module_file(s, "bare"), (f.site() / "bare").native());

  // Both modules are loaded first, so the registrations below meet existing modules and not free
  // names.
  const PyModuleRef known = f.by_name("known");
  f.by_name("other");
  EXPECT_FALSE(s.register_package("known", f.proj() / "known").has_value());
  // The name other is already bound to its own directory, so this conflict is only logged and the
  // call still reports no error.
  EXPECT_FALSE(s.register_package("other", f.proj() / "known").has_value());
  EXPECT_FALSE(s.register_package("alias", f.proj() / "known").has_value());
  // The new name leads to the module already loaded from that directory. A second module for the
  // same files would split its symbols in two.
  EXPECT_EQ(*s.find_module("alias"), known);
  const std::vector<std::string> msgs = capture.messages();
  EXPECT_EQ(count_containing(msgs, "Package registered by path: already ok"), 1u);
  EXPECT_EQ(count_containing(msgs, "Package registered by path mismatch: other in "), 1u);
  EXPECT_EQ(count_containing(msgs, "Package registered by path with different name: known in "), 1u);
}

TEST(ShouldInstrumentPath, VolatileAfterEdit) {
  SiteFixture f;
  f.file("m.py", "x = 1\n");
  f.file("unloaded.py", "y = 1\n");
  f.site_file("ext.py");
  PySession& s = f.start_with_site();
  const PyModuleRef m = f.by_name("m");
  // A project file may be instrumented whether or not it was loaded before, while a file outside
  // the project may not.
  EXPECT_TRUE(s.should_instrument_path(f.proj() / "m.py"));
  EXPECT_TRUE(s.should_instrument_path(f.proj() / "unloaded.py"));
  EXPECT_FALSE(s.should_instrument_path(f.site() / "ext.py"));
  // The module was analyzed with x = 1, so the file on disk no longer matches the loaded graph.
  write_file(f.proj() / "m.py", "x = 2\n");
  log::CaptureSink capture;
  EXPECT_FALSE(s.should_instrument_path(f.proj() / "m.py"));
  EXPECT_NE(m.core().flags & pgraph::kModVolatile, 0);
  // Restoring the old text does not clear the flag, and the second refusal adds no second warning.
  write_file(f.proj() / "m.py", "x = 1\n");  // volatile stays
  EXPECT_FALSE(s.should_instrument_path(f.proj() / "m.py"));
  EXPECT_EQ(count_containing(capture.messages(log::Level::Warning), "Module content changed since it was analyzed"), 1u);
}

TEST(MirrorPytestInsert, OnlyForTheRootItself) {
  SessionFixture f;
  f.file("tests/unit/__init__.py");
  f.file("tests/unit/deep/__init__.py");
  fs::create_directories(f.proj() / "src");
  // Only src is on the import path, so an insertion of tests shows up as one more entry.
  PySession& s = f.start({f.proj() / "src"});
  const size_t before = s.live->root_env->import_path.len();
  // The directories deep and unit are packages and tests is not, so tests is the base directory
  // for both calls. The second call finds it present and adds nothing.
  s.mirror_pytest_insert(f.proj() / "tests/unit/deep", f.proj() / "tests");
  s.mirror_pytest_insert(f.proj() / "tests/unit", f.proj() / "tests");
  EXPECT_EQ(s.live->root_env->import_path.len(), before + 1);
  s.mirror_pytest_insert(f.proj() / "tests/unit/deep", f.proj() / "tests/unit");  // base is tests, not below
  EXPECT_EQ(s.live->root_env->import_path.len(), before + 1);
  // The old length is the index of the new entry, so this also shows it was appended at the end.
  // Its path is kept relative to the project.
  const pgraph::ImportDir& added = **s.live->root_env->import_path.get(before);
  EXPECT_EQ(added.rel_path, fs::path("tests"));
}

}  // namespace
}  // namespace vorn::py_source
