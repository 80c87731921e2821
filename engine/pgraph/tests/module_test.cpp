/*
 * Checks how a module's core data is built and read back: the interned name and flags of
 * ModuleInit, the names and package path derived from the dotted name and the file path, and the
 * handover of probe offsets from one source module to another. The fixture supplies the arena,
 * root and environment that the modules are built from, so it has to outlive them.
 */
#include "pgraph/module.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::pgraph {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace module_test {

using lpath::LogicalPathBuf;
using lpath::LogicalRoot;

// Members are initialised in declaration order, so arena must stay ahead of env, which is
// constructed from it.
struct Fixture {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  lpath::LogicalRootRef root = testing::registry().intern(LogicalRoot::project_uri("host/mod/repo"));
  ModuleEnv env{*arena};

  ModuleCore core(std::string_view name, std::string_view rel) {
    ModuleInit init = ModuleInit::with_alloc({name, &env, 0}, *arena);
    return ModuleCore::create(*arena, init, LogicalPathBuf{root, rel}, ModuleHash{});
  }
};

TEST(ModuleInit, WithAllocInternsAndMarksEmptyNames) {
  Fixture f;
  std::string name = "pkg.mod";
  ModuleInit a = ModuleInit::with_alloc({name, &f.env, kModTest}, *f.arena);
  EXPECT_EQ(a.name, "pkg.mod");
  // Comparing addresses shows that the name is the arena's interned text and not a view of the
  // local string.
  EXPECT_EQ(a.name.data(), f.arena->intern_str("pkg.mod").data());
  EXPECT_EQ(a.flags, kModTest);
  EXPECT_EQ(a.env, &f.env);
  ModuleInit e = ModuleInit::with_alloc({"", &f.env, kModLeaf}, *f.arena);
  // The marker for an empty name is added to the caller's flags and does not replace them.
  EXPECT_EQ(e.flags, kModLeaf | kModNoImportName);
}

TEST(ModuleCore, NamesAndPackagePath) {
  Fixture f;
  struct Case {
    const char* label;
    const char* name;
    const char* rel;
    const char* leaf;
    const char* package;
    const char* package_path;
  } cases[] = {
      {"module in a package", "pkg.sub.mod", "pkg/sub/mod.py", "mod", "pkg.sub", "pkg/sub/mod.py"},
      {"package init", "pkg.sub", "pkg/sub/__init__.py", "sub", "pkg.sub", "pkg/sub"},
      {"top-level module", "mod", "mod.py", "mod", "mod", "mod.py"},
      {"not a package file", "pkg.my__init__", "pkg/my__init__.py", "my__init__", "pkg", "pkg/my__init__.py"},
      {"top-level package", "pkg", "__init__.py", "pkg", "pkg", ""},
  };
  // An __init__.py is its own package and its path drops the file name, so "pkg/sub/__init__.py"
  // becomes "pkg/sub", and at the root the path becomes empty. Other modules drop the last part of
  // their name, or keep it if there is no dot. The whole file name has to match: "my__init__.py"
  // is an ordinary module.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModuleCore m = f.core(c.name, c.rel);
    EXPECT_EQ(m.leaf_name(), c.leaf);
    EXPECT_EQ(m.package_name(), c.package);
    EXPECT_EQ(m.package_path(), (lpath::LogicalPath{f.root, c.package_path}));
  }
  ModuleCore m = f.core("pkg.mod", "pkg/mod.py");
  EXPECT_EQ(fmt::format("{}", m), "pkg.mod:pkg/mod.py");
  EXPECT_EQ(m.load_time.count(), 0);
  EXPECT_TRUE(m.imported_mods.empty());
  EXPECT_EQ(m.symtable.defs.len(), 0u);
}

TEST(SourceModuleCore, TakeProbeOffsets) {
  Fixture f;
  auto make = [&](std::string_view name) {
    // The core goes into the arena because the source module is given its address, and a local
    // would be gone once the lambda returns.
    ModuleCore& core = f.arena->alloc(f.core(name, "m.py"));
    return SourceModuleCore::create(*f.arena, &core, SourceOffset(10), 1, GitHash::blob("x"));
  };
  SourceModuleCore a = make("a");
  SourceModuleCore b = make("b");
  b.probe_offsets = {SourceOffset(1), SourceOffset(5)};
  // The target comes first: a receives both offsets and b is emptied.
  SourceModuleCore::take_probe_offsets(a, b);
  EXPECT_EQ(a.probe_offsets.size(), 2u);
  EXPECT_TRUE(b.probe_offsets.empty());
  // A target that has offsets keeps them; the source is left as it is.
  b.probe_offsets = {SourceOffset(9)};
  SourceModuleCore::take_probe_offsets(a, b);
  EXPECT_EQ(a.probe_offsets.size(), 2u);
  EXPECT_EQ(b.probe_offsets.size(), 1u);
  // An empty source changes nothing.
  SourceModuleCore c = make("c");
  SourceModuleCore d = make("d");
  SourceModuleCore::take_probe_offsets(c, d);
  EXPECT_TRUE(c.probe_offsets.empty());
}

}  // namespace module_test
}  // namespace
}  // namespace vorn::pgraph
