// Replacing a file through "<name>.tmp" and a rename.
#include "env/atomic_write.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "env_fixture.h"

namespace vorn::env {
namespace {

using testing::TempDir;

TEST(AtomicWrite, TemporaryNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x/projects.json", "/x/projects.json.tmp"},
      {"/p/.vorn/config.yaml", "/p/.vorn/config.yaml.tmp"},
      {"/x/registry", "/x/registry.tmp"},
      {"/x/.hidden", "/x/.hidden.tmp"},
      {"/x/name.\xff\xfe", "/x/name.tmp"},  // an extension that is not UTF-8 is replaced
  };
  for (const auto& [path, tmp] : cases) EXPECT_EQ(atomic_write_temp_path(path), tmp) << path;
}

TEST(AtomicWrite, ReplacesTheFile) {
  TempDir tmp;
  const auto file = tmp.path() / "projects.json";
  atomic_write(file, "first");
  atomic_write(file, "second, longer");
  atomic_write(file, "3");
  EXPECT_EQ(testing::read_file(file), "3");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "projects.json.tmp"));
}

TEST(AtomicWrite, FailedRenameLeavesNoTemporary) {
  TempDir tmp;
  // A non-empty directory at the destination makes the rename fail.
  const auto dest = tmp.path() / "projects.json";
  testing::write_file(dest / "inside", "x");
  EXPECT_THROW(atomic_write(dest, "{}"), IoError);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "projects.json.tmp"));
  EXPECT_EQ(testing::read_file(dest / "inside"), "x");
}

TEST(AtomicWrite, FailedWriteLeavesTheDestination) {
  TempDir tmp;
  const auto dest = tmp.path() / "config.yaml";
  testing::write_file(dest, "old");
  std::filesystem::create_directories(tmp.path() / "config.yaml.tmp");  // cannot be opened for writing
  try {
    atomic_write(dest, "new");
    FAIL() << "written";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::Other) << e.message();  // EISDIR
  }
  EXPECT_EQ(testing::read_file(dest), "old");
  EXPECT_THROW(atomic_write(tmp.path() / "no/such/dir/f", "x"), IoError);
}

}  // namespace
}  // namespace vorn::env
