// Changed files in real repositories made by the git command line.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "run/changed_files.h"

namespace vorn::run {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Runs a shell command and returns its output without trailing newlines, so a hash from rev-parse
// can be used as it is. A failing command fails the test but still returns whatever was printed.
std::string sh(const std::string& cmd) {
  const std::string full = cmd + " 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A throwaway repository with one commit; head keeps that commit's hash as the baseline the tests
// compare against.
struct Repo {
  fs::path dir;
  std::string head;

  Repo() {
    // The process id keeps parallel test processes apart, the counter the repositories within one
    // process.
    dir = fs::temp_directory_path() / fmt::format("vorn_changed_{}_{}", getpid(), counter()++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    git("init -q");
    write(dir / "app.py", "def f(): return 1\n");
    write(dir / "data/config.json", "{}\n");
    write(dir / "pytest.ini", "[pytest]\n");
    git("add -A");
    git("commit -q -m base");
    head = git("rev-parse HEAD");
  }
  ~Repo() { fs::remove_all(dir); }
  std::string git(const std::string& args) {
    // The identity is passed on the command line so that commits work on a machine without a git
    // configuration.
    return sh(fmt::format("git -C {} -c user.email=t@e -c user.name=t {}", dir.string(), args));
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Paths the caller treats as modules; a change to one of them is no reason to give up the
// baseline.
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
    // A new repository for each case, so the reason names that case's change alone.
    Repo r;
    c.change(r);
    EXPECT_EQ(unexcludable_change(r.dir, r.head, kModules), "File changed since baseline: " + c.want) << c.name;
  }
}

TEST(ChangedFiles, CommitNotComparable) {
  Repo r;
  EXPECT_EQ(changed_paths_since(r.dir, "unknown"), std::nullopt);
  // Right length but not hexadecimal; the next line uses a well-formed hash that no commit has.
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
  // The second commit is the one the clone does have, which shows that the failure above comes
  // from the missing commit and not from the clone itself.
  EXPECT_TRUE(changed_paths_since(clone, r.git("rev-parse HEAD")).has_value());
  fs::remove_all(clone);
}

}  // namespace
}  // namespace vorn::run
