// Changed files in real repositories made by the git command line.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "git_repo.h"
#include "run/changed_files.h"

namespace vorn::run {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

using testing::Repo;
using testing::sh;
using testing::write;

const std::unordered_set<std::string> kModules{"app.py"};

TEST(ChangedFiles, NothingChanged) {
  Repo r;
  EXPECT_THAT(*changed_paths_since(r.dir, r.head), ::testing::IsEmpty());
  EXPECT_EQ(unexcludable_change(r.dir, r.head, kModules), std::nullopt);
}

TEST(ChangedFiles, OnlyModulesChanged) {
  Repo r;
  write(r.dir / "app.py", "def f(): return 2\n");
  EXPECT_THAT(*changed_paths_since(r.dir, r.head), UnorderedElementsAre("app.py"));
  EXPECT_EQ(unexcludable_change(r.dir, r.head, kModules), std::nullopt);
}

TEST(ChangedFiles, DataUntrackedDeletedAndStaged) {
  struct Case {
    const char* name;
    std::function<void(Repo&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"data", [](Repo& r) { write(r.dir / "data/config.json", "{\"a\": 1}\n"); }, "data/config.json"},
      {"untracked", [](Repo& r) { write(r.dir / "tests/fixtures/x.txt", "x\n"); }, "tests/fixtures/x.txt"},
      {"deleted", [](Repo& r) { fs::remove(r.dir / "pytest.ini"); }, "pytest.ini"},
      {"staged", [](Repo& r) {
         write(r.dir / "poetry.lock", "x\n");
         r.git("add poetry.lock");
       }, "poetry.lock"},
      {"committed", [](Repo& r) {
         write(r.dir / "t.txt", "doc\n");
         r.git("add t.txt");
         r.git("commit -q -m more");
       }, "t.txt"},
  };
  for (const Case& c : cases) {
    Repo r;
    c.change(r);
    EXPECT_EQ(unexcludable_change(r.dir, r.head, kModules), "File changed since baseline: " + c.want) << c.name;
  }
}

TEST(ChangedFiles, CommitNotComparable) {
  Repo r;
  EXPECT_EQ(changed_paths_since(r.dir, "unknown"), std::nullopt);
  EXPECT_EQ(changed_paths_since(r.dir, std::string(40, 'z')), std::nullopt);
  EXPECT_EQ(changed_paths_since(r.dir, std::string(40, 'a')), std::nullopt);  // not in the repository
  EXPECT_EQ(unexcludable_change(r.dir, "unknown", kModules), "Baseline commit unknown is not in the local repository");

  // A shallow clone lacks the older commit.
  write(r.dir / "app.py", "def f(): return 3\n");
  r.git("commit -q -am second");
  const fs::path clone = r.dir.string() + "_shallow";
  fs::remove_all(clone);
  sh(fmt::format("git clone -q --depth 1 file://{} {}", r.dir.string(), clone.string()));
  EXPECT_EQ(changed_paths_since(clone, r.head), std::nullopt);
  EXPECT_TRUE(changed_paths_since(clone, r.git("rev-parse HEAD")).has_value());
  fs::remove_all(clone);
}

}  // namespace
}  // namespace vorn::run
