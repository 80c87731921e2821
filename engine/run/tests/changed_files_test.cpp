// Changed files in real repositories made by the git command line.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/uuid.h"
#include "git_repo.h"
#include "run/changed_files.h"
#include "run/testing/mem_kv.h"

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

// An untracked file that was there when the baseline ran (a generated archive) is compared
// with the baseline's record of it, not with the commit; a Python module no process of the
// baseline loaded (a Windows-only one) is no change, but a conftest.py is, and the caller
// hears of the module (a process the engine did not follow may have loaded it).
TEST(ChangedFiles, RecordedAndNeverLoadedFiles) {
  struct Case {
    const char* name;
    std::function<void(Repo&)> change;  // after the baseline's record
    std::optional<std::string> want;
    std::vector<std::string> never_loaded_changed = {};  // what the caller hears of
  };
  const std::vector<Case> cases = {
      {"as recorded", [](Repo&) {}, std::nullopt},
      {"untracked, changed", [](Repo& r) { write(r.dir / "pkg/data.bin", "new\n"); },
       "File changed since baseline: pkg/data.bin"},
      {"untracked, removed", [](Repo& r) { fs::remove(r.dir / "pkg/data.bin"); },
       "File changed since baseline: pkg/data.bin"},
      {"edited, reverted", [](Repo& r) { r.git("checkout -- data/config.json"); },
       "File changed since baseline: data/config.json"},
      {"deleted, restored", [](Repo& r) { r.git("checkout -- pytest.ini"); },
       "File changed since baseline: pytest.ini"},
      {"new since", [](Repo& r) { write(r.dir / "notes.txt", "x\n"); }, "File changed since baseline: notes.txt"},
      {"never-loaded module", [](Repo& r) { write(r.dir / "pkg/_win.py", "LIMIT = 2\n"); }, std::nullopt,
       {"pkg/_win.py"}},
      // an untracked scratch module present when the baseline ran, then edited, then as recorded
      {"never-loaded, untracked, edited", [](Repo& r) { write(r.dir / "pkg/scratch.py", "X = 2\n"); }, std::nullopt,
       {"pkg/scratch.py"}},
      {"never-loaded, untracked, removed", [](Repo& r) { fs::remove(r.dir / "pkg/scratch.py"); }, std::nullopt,
       {"pkg/scratch.py"}},
      {"never-loaded conftest", [](Repo& r) { write(r.dir / "other/conftest.py", "X = 2\n"); },
       "File changed since baseline: other/conftest.py"},
      {"module not listed as never loaded", [](Repo& r) { write(r.dir / "tools/gen.py", "X = 2\n"); },
       "File changed since baseline: tools/gen.py"},
  };
  for (const Case& c : cases) {
    Repo r({{"app.py", "def f(): return 1\n"}, {"data/config.json", "{}\n"}, {"pytest.ini", "[pytest]\n"},
            {"pkg/_win.py", "LIMIT = 1\n"}, {"other/conftest.py", "X = 1\n"}, {"tools/gen.py", "X = 1\n"}});
    // The checkout when the baseline ran: an untracked archive, an edited and a deleted file.
    write(r.dir / "pkg/data.bin", "archive\n");
    write(r.dir / "pkg/scratch.py", "X = 1\n");
    write(r.dir / "data/config.json", "{\"v\": 1}\n");
    fs::remove(r.dir / "pytest.ini");
    const std::optional<WorktreeFiles> recorded = record_worktree_files(r.dir, r.head);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->size(), 4u) << c.name;
    EXPECT_EQ(recorded->at("pytest.ini"), "");
    c.change(r);
    std::vector<std::string> never_loaded_changed;
    const BaselineFiles known{.recorded = &*recorded,
                              .never_loaded = {"pkg/_win.py", "pkg/scratch.py", "other/conftest.py"},
                              .never_loaded_changed = &never_loaded_changed};
    EXPECT_EQ(unexcludable_change(r.dir, r.head, kModules, known), c.want) << c.name;
    if (!c.want) EXPECT_EQ(never_loaded_changed, c.never_loaded_changed) << c.name;
  }
  // A baseline without a record (an earlier version's) knows nothing of the untracked file.
  Repo r;
  write(r.dir / "pkg/data.bin", "archive\n");
  EXPECT_EQ(unexcludable_change(r.dir, r.head, kModules), "File changed since baseline: pkg/data.bin");
}

TEST(ChangedFiles, StoredRecord) {
  const WorktreeFiles files{{"pkg/data.bin", std::string(40, 'a')}, {"gone.txt", ""}, {"dir/with space.txt",
                                                                                        std::string(40, '0')}};
  EXPECT_EQ(decode_worktree_files(encode_worktree_files(files)), files);
  EXPECT_EQ(decode_worktree_files(encode_worktree_files({})), WorktreeFiles{});

  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  for (const char* bad : {"", "vorn-worktree-files 2\n", "vorn-worktree-files 1\n- a",
                          "vorn-worktree-files 1\nxyz a\n", "vorn-worktree-files 1\n-\n",
                          "vorn-worktree-files 1\n- \n"})
    EXPECT_EQ(decode_worktree_files(bytes(bad)), std::nullopt) << bad;

  testing::MemKv kv;
  const Uuid job = Uuid::new_v4();
  EXPECT_EQ(load_worktree_files(kv, job), std::nullopt);  // stored by an earlier version
  save_worktree_files(kv, job, files);
  EXPECT_EQ(load_worktree_files(kv, job), files);
  const std::vector<uint8_t> junk = bytes("junk");
  kv.put(kv::EntryKind::WorktreeFiles, {job.bytes().data(), 16}, junk, {});
  EXPECT_EQ(load_worktree_files(kv, job), std::nullopt);
}

}  // namespace
}  // namespace vorn::run
