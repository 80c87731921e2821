// The worktree source loader over a real checkout directory.
#include "live/source_loader.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "env/workspace.h"
#include "env_fixture.h"

namespace vorn::live {
namespace {

using env::testing::TempDir;
using env::testing::write_file;

// Member order matters: `dir` is built from `tmp`, so `tmp` must be declared first. `ws` is
// optional because the workspace can be created only in the constructor body, once the root
// registry is initialised and the directory exists.
struct Checkout {
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "work";
  std::optional<env::Workspace> ws;
  Checkout() {
    lpath::LogicalRootRegistry::init();
    std::filesystem::create_directories(dir);
    log::CaptureSink quiet;
    ws.emplace(env::Workspace::create(dir, env::CiMeta{}));
  }
  lpath::LogicalPath path(std::string_view rel) const { return {ws->current_project->root, rel}; }
};

TEST(WorktreeSourceLoader, ReadsOnceAndKeepsTheObject) {
  Checkout c;
  write_file(c.dir / "pkg/a.py", "x = 1\ny = 2\n");
  WorktreeSourceLoader loader(*c.ws);
  const pgraph::SourceFile* a = loader.find_source_file(c.path("pkg/a.py"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(), "x = 1\ny = 2\n");
  EXPECT_EQ(a->num_lines(), 2u);
  EXPECT_EQ(a->path(), c.dir / "pkg/a.py");
  // The file changes on disk after the first read. The later lookup must still return the pointer
  // `a`, with the old text, even after twenty misses and a second loaded file.
  write_file(c.dir / "pkg/a.py", "changed\n");
  for (int i = 0; i < 20; ++i) loader.find_source_file(c.path(fmt::format("pkg/m{}.py", i)));  // misses grow nothing
  write_file(c.dir / "pkg/b.py", "b\n");
  EXPECT_NE(loader.find_source_file(c.path("pkg/b.py")), nullptr);
  EXPECT_EQ(loader.find_source_file(c.path("pkg/a.py")), a) << "the cached object, not a new read";
  EXPECT_EQ(a->text(), "x = 1\ny = 2\n");
}

TEST(WorktreeSourceLoader, FailuresAreNotCached) {
  Checkout c;
  WorktreeSourceLoader loader(*c.ws);
  // Interned under a different project URI, so this root is not the one the workspace's current
  // project uses.
  const lpath::LogicalRootRef other =
      lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/other/repo"));
  {
    log::CaptureSink logs;
    EXPECT_EQ(loader.find_source_file(c.path("gone.py")), nullptr);
    EXPECT_TRUE(logs.messages(log::Level::Debug).empty()) << "a missing file is silent";
    // A root this checkout does not have (a stored graph's): nothing, silently.
    EXPECT_EQ(loader.find_source_file({other, "x.py"}), nullptr);
    EXPECT_TRUE(logs.messages(log::Level::Debug).empty());
  }
  // A directory with a source file's name exists but cannot be read, so it takes the logged error
  // path and not the silent one for missing files.
  std::filesystem::create_directories(c.dir / "pkg/dir.py");
  {
    log::CaptureSink logs;
    EXPECT_EQ(loader.find_source_file(c.path("pkg/dir.py")), nullptr);
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(fmt::format("Failed to read source file {}: ", (c.dir / "pkg/dir.py").string())))
        << errors[0];
    EXPECT_NE(errors[0].find("Is a directory"), std::string::npos) << errors[0];
    // Logged again on the next request: nothing was cached.
    EXPECT_EQ(loader.find_source_file(c.path("pkg/dir.py")), nullptr);
    EXPECT_EQ(logs.messages(log::Level::Error).size(), 2u);
  }
  // The same loader missed this path above. A remembered miss would still give nullptr here,
  // although the file now exists.
  write_file(c.dir / "gone.py", "back\n");
  const pgraph::SourceFile* back = loader.find_source_file(c.path("gone.py"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->text(), "back\n");
}

}  // namespace
}  // namespace vorn::live
