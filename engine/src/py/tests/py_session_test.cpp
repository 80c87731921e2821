// The Python session on real project trees: construction, the lock, module creation and the
// import-order walk (cycles, flags, the nesting cap), and what the end of a load binds.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace vorn::py {
namespace {

using testing::error_text;
using testing::SessionFixture;

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Copies out the captured messages that start with the prefix, in the order the sink lists them;
// an empty prefix keeps every message.
std::vector<std::string> matching(const log::CaptureSink& logs, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& m : logs.messages())
    if (std::string_view(m).starts_with(prefix)) out.push_back(m);
  return out;
}

// The as_source() result is dereferenced unchecked, so pass a source module, not a binary one such
// as "os" below.
live::ModuleState state_of(PyModuleRef m) { return m.as_source()->file->state; }

TEST(PySession, ConstructionLoadsBuiltinsAndTheImportDirs) {
  SessionFixture f;
  f.file("lib/x.py");
  PySession& s = f.start({f.proj(), f.proj() / "lib"});
  ASSERT_NE(s.builtins(), nullptr);
  EXPECT_EQ(s.builtins()->core().name, "builtins");
  EXPECT_TRUE(s.builtins()->core().symtable.defs.contains("len"));
  // Whole-vector equality: a repeated request, or one for another module, would fail here, so
  // construction asks the loader for builtins exactly once.
  EXPECT_EQ(f.loader->asked, std::vector<std::string>{"builtins"});
  ASSERT_EQ(s.live->root_env->import_path.len(), 2u);
  // Entry 1 is the second directory passed to start(), so the import path keeps the caller's order
  // and stores "lib" relative to the project.
  EXPECT_EQ((**s.live->root_env->import_path.get(1)).rel_path, "lib");

  SessionFixture empty;
  PySession& e = empty.start({});
  (void)e;
}

TEST(PySession, EmptyImportDirsGiveAnEmptyEnvironment) {
  SessionFixture f;
  f.start();
  // Drops the fixture's session but keeps its workspace, which the session created below receives
  // as a raw pointer; f is declared before s and so outlives it.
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
  // Must be set before create(), because builtins are loaded during construction.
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
  // "os" did load, but the hash lookup covers source modules only, so a binary module's own hash
  // finds nothing.
  EXPECT_EQ(s.get_source_module_by_hash(os.core().hash), nullptr);
  EXPECT_EQ(s.find_module("a"), a);
  // Failures live in the result cache only.
  EXPECT_TRUE(std::holds_alternative<live::ModuleError>(
      s.get_module_by_name({"nosuch", s.live->root_env, 0})));
  EXPECT_EQ(s.find_module("nosuch"), std::nullopt);
}

}  // namespace
}  // namespace vorn::py
