// The project registry: its JSON form, recording, and concurrent updates from real
// processes.
#include "env/project_registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "env_fixture.h"

namespace vorn::env {
namespace {

using lpath::LogicalRoot;
using testing::EnvTest;

// Returns the message of the Error, or "parsed" on success. Cases with a fixed message compare it
// exactly; the others only check that the result is not "parsed".
std::string parse_error(std::string_view text) {
  try {
    ProjectRegistry::parse(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "parsed";
}

TEST(ProjectRegistryForm, PrettyLayout) {
  // An empty map stays on one line, and the text ends without a newline.
  EXPECT_EQ(ProjectRegistry{}.dump(), "{\n  \"by_uri\": {}\n}");
  ProjectRegistry reg;
  reg.by_uri["forge/team/app"] = "/home/u/app";
  // The quotes in the key and the tab in the path must come out as JSON escapes, and parsing the
  // dump must give the same bytes back.
  reg.by_uri["forge/team/app:libs/\"q\""] = "/home/u/tab\there";
  EXPECT_EQ(reg.dump(),
            "{\n"
            "  \"by_uri\": {\n"
            "    \"forge/team/app\": \"/home/u/app\",\n"
            "    \"forge/team/app:libs/\\\"q\\\"\": \"/home/u/tab\\there\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(ProjectRegistry::parse(reg.dump()).by_uri, reg.by_uri);
  // The byte 0xff cannot occur in UTF-8. The dump throws instead of writing text that parse would
  // then refuse.
  reg.by_uri["x"] = "/bad/\xff";
  EXPECT_THROW(reg.dump(), Error);
}

TEST(ProjectRegistryForm, ParseCases) {
  EXPECT_TRUE(ProjectRegistry::parse("{}").by_uri.empty());
  // Only a top-level by_uri counts; the one nested in an unknown key is skipped with the rest of
  // that value.
  EXPECT_TRUE(ProjectRegistry::parse(R"({"other": [1, {"by_uri": 2}]})").by_uri.empty());
  // Repeated keys inside the map are allowed and the last one wins, so "a" ends as /y. A repeated
  // by_uri field is an error, as the next case shows.
  EXPECT_EQ(ProjectRegistry::parse(R"({"by_uri": {"a": "/x", "a": "/y"}, "v": 1})").by_uri.at("a"), "/y");
  EXPECT_EQ(parse_error(R"({"by_uri": {}, "by_uri": {"a": "/x"}})"), "duplicate field `by_uri`");
  EXPECT_EQ(parse_error("[]"), "invalid type: array, expected struct ProjectRegistry");
  EXPECT_EQ(parse_error(R"({"by_uri": null})"), "invalid type: null, expected a map for `by_uri`");
  EXPECT_EQ(parse_error(R"({"by_uri": {"a": 1}})"), "invalid type: number, expected a string for \"a\"");
  // For bad UTF-8 and cut-off input only the failure matters, so the wording of the message is
  // left open.
  EXPECT_NE(parse_error("{\"by_uri\": {\"a\": \"\xff\"}}"), "parsed");
  EXPECT_NE(parse_error("{"), "parsed");
}

// Every prefix and every single-byte change of a valid registry parses or fails cleanly.
TEST(ProjectRegistryForm, TruncationAndByteFlipSweep) {
  ProjectRegistry reg;
  reg.by_uri["forge/team/app"] = "/home/u/app";
  reg.by_uri["forge/team/lib:core"] = "/home/u/lib/core";
  const std::string text = reg.dump();
  // The upper bound is included, so the last round parses the complete text.
  for (size_t n = 0; n <= text.size(); ++n) {
    try {
      ProjectRegistry::parse(std::string_view(text).substr(0, n));
    } catch (const Error&) {
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The replacements hit the grammar from different sides: a NUL, structural characters, a
    // backslash that starts an escape, 0xc3 that opens a two-byte UTF-8 sequence, and a plain
    // letter. Many results are still valid JSON, so only an exception other than Error, or a
    // crash, fails the sweep.
    for (char c : {'\0', '"', '{', '}', ',', '\\', '\xc3', 'x'}) {
      std::string mutated = text;
      mutated[i] = c;
      try {
        ProjectRegistry::parse(mutated);
      } catch (const Error&) {
      }
    }
  }
}

class ProjectRegistryTest : public EnvTest {
 protected:
  // A URI-identified project with a project file.
  Project project(const std::string& name, const std::string& uri) {
    // The uri goes into the file on disk as well as into the config object, because a project
    // without a file, or with a file lacking a uri, is not recorded.
    const auto dir = home.path() / name;
    testing::write_file(dir / ".vorn/config.yaml", "project:\n  uri: " + uri + "\n");
    return Project::create(ProjectConfig::create(uri), dir, LogicalRoot::project_uri(uri), std::nullopt);
  }
  std::filesystem::path file() const { return root() / "projects.json"; }

  void SetUp() override {
    EnvTest::SetUp();
    lpath::LogicalRootRegistry::init();
  }
};

TEST_F(ProjectRegistryTest, RecordsCreateReplaceAndSkip) {
  EXPECT_TRUE(read_registry().by_uri.empty());  // no file yet, silently
  Project app = project("app", "forge.example/team/app");
  record_project(app);
  // Doubled braces are fmt's escape for a single literal brace.
  EXPECT_EQ(testing::read_file(file()),
            fmt::format("{{\n  \"by_uri\": {{\n    \"forge.example/team/app\": \"{}\"\n  }}\n}}", app.dir.string()));

  // The same directory again (spelled with redundant separators) writes nothing.
  struct stat before, after;
  // The registry is replaced by a rename, which would give the path a new inode. The same inode
  // number before and after therefore shows that nothing was written.
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  Project same = app;
  same.dir = app.dir.string() + "//./";
  record_project(same);
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A second checkout of the same project replaces the directory.
  Project other = project("other-checkout", "forge.example/team/app");
  record_project(other);
  // The uri is the key, so the second checkout takes over the entry and the map still holds one.
  EXPECT_EQ(read_registry().by_uri, (std::map<std::string, std::string>{{"forge.example/team/app", other.dir.string()}}));

  // Path projects, projects without a file and files without a uri are not recorded.
  const auto plain = home.path() / "plain";
  std::filesystem::create_directories(plain);
  record_project(Project::create(ProjectConfig{}, plain, LogicalRoot::project_path(plain), std::nullopt));
  // The root is a project uri this time, but the directory has no project file yet.
  record_project(Project::create(ProjectConfig{}, plain, LogicalRoot::project_uri("forge.example/team/plain"),
                                 std::nullopt));
  // Now the file exists but names no uri, which is the third way to be left out.
  testing::write_file(plain / ".vorn/config.yaml", "project:\n  timezone: UTC\n");
  record_project(Project::create(ProjectConfig{}, plain, LogicalRoot::project_uri("forge.example/team/plain"),
                                 std::nullopt));
  EXPECT_EQ(read_registry().by_uri.size(), 1u);
}

// The registry and the envs root it makes are the user's alone, whatever the umask.
TEST_F(ProjectRegistryTest, FileAndRootModesIgnoreTheUmask) {
  // With this umask, files and directories created with the usual modes would come out as 0644 and
  // 0755, readable by others. The 0600 and 0700 below must therefore be asked for by the registry
  // code itself. The old umask is restored before any assertion can leave the test.
  const mode_t old = ::umask(022);
  record_project(project("app", "forge.example/team/app"));
  ::umask(old);
  struct stat f, d;
  ASSERT_EQ(::stat(file().c_str(), &f), 0);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &d), 0);
  EXPECT_EQ(f.st_mode & 0777, 0600u);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
}

TEST_F(ProjectRegistryTest, CorruptRegistryIsLeftAlone) {
  // JSON cut off in the middle, as an interrupted write might leave it.
  testing::write_file(file(), "{\"by_uri\": {");
  log::CaptureSink logs;
  EXPECT_TRUE(read_registry().by_uri.empty());
  record_project(project("app", "forge.example/team/app"));
  // The broken file keeps its bytes: a failed update must not replace it with a fresh registry
  // holding just the new entry.
  EXPECT_EQ(testing::read_file(file()), "{\"by_uri\": {");
  const auto warnings = logs.messages(log::Level::Warning);
  // An ASSERT, since the checks below index into the list. The first warning says the registry is
  // ignored, the last that the update was given up.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with(fmt::format("project registry at {} is corrupt, ignoring: ", file().string())));
  EXPECT_TRUE(warnings[2].starts_with(fmt::format(
      "could not update project registry for forge.example/team/app: project registry at {} is corrupt: ",
      file().string())))
      << warnings[2];
}

TEST_F(ProjectRegistryTest, UpsertErrors) {
  try {
    // Called directly, the update throws; record_project above turned its failure into a warning.
    upsert_entry(file(), "u", "/bad/\xff");
    FAIL() << "written";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::Other);
    EXPECT_TRUE(e.message().starts_with("serialize registry: ")) << e.message();
  }
  EXPECT_EQ(testing::read_file(file()), "");  // created empty, never written
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

// Updaters in several processes. The registry file is replaced by a rename under the lock,
// so an updater that waited holds the replaced file unless it checks: it would read stale
// content and drop entries. Every entry survives, and a reader always finds valid JSON.
TEST_F(ProjectRegistryTest, ConcurrentProcessesKeepEveryEntry) {
  // 8 processes with 50 entries each and no key used twice, so exactly 400 entries must be there
  // at the end. A single lost update makes the count smaller.
  constexpr int kProcs = 8;
  constexpr int kUpserts = 50;
  const std::filesystem::path path = file();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports only through its exit status and catches everything, so that no
      // exception unwinds into its copy of the test runner; _exit also skips the parent's exit
      // handlers.
      int status = 0;
      for (int i = 0; i < kUpserts; ++i) {
        try {
          upsert_entry(path, fmt::format("forge/team/p{}-{}", p, i), fmt::format("/src/p{}/{}", p, i));
        } catch (...) {
          status = 1;
        }
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  int reads = 0;
  int bad_reads = 0;
  // The start value only gets the loop going; each pass counts the running children anew.
  size_t running = children.size();
  while (running > 0) {
    std::string text = testing::read_file(path);
    // An empty read is no error: the file is created empty before the first update is renamed into
    // place.
    if (!text.empty()) {
      ++reads;
      try {
        ProjectRegistry::parse(text);
      } catch (const Error&) {
        ++bad_reads;
      }
    }
    running = 0;
    for (pid_t& pid : children) {
      // A child already collected is marked with 0 and must be skipped, because waitpid with 0
      // would wait for any child of the process group.
      if (pid == 0) continue;
      int status = 0;
      // WNOHANG returns at once when the child is still running, so the parent goes on reading
      // while the updates happen.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      } else {
        ++running;
      }
    }
  }
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  EXPECT_EQ(ProjectRegistry::parse(testing::read_file(path)).by_uri.size(), size_t{kProcs * kUpserts});
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

}  // namespace
}  // namespace vorn::env
