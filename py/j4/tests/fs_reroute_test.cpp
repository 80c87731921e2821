// The policy table and seeding on tables of their own (the process table installs hooks).
#include "j4/fs_reroute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::j4::fs_reroute {
namespace {

// Registers the pattern on the given table and hands back the message of the Error that add threw.
// An empty string means the pattern was accepted, so a test must compare with the full message.
std::string error_of(PolicyTable& t, const std::string& pattern) {
  try {
    t.add(pattern, Policy::Isolate);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(FsReroute, RegistrationRefusesRelativeAndBadPatterns) {
  PolicyTable t;
  EXPECT_EQ(error_of(t, ""), "path policy pattern must be absolute: ");
  EXPECT_EQ(error_of(t, "data/*.db"), "path policy pattern must be absolute: data/*.db");
  // The position is a zero-based offset into the pattern: '/', 'd', '/' take 0 to 2, so the
  // unclosed '[' stands at 3.
  EXPECT_EQ(error_of(t, "/d/[x"), "bad path pattern \"/d/[x\": unclosed character class at position 3");
  // Nothing was added: even the built-in patterns do not apply yet.
  EXPECT_EQ(t.policy_for("/dev/null"), std::nullopt);
  EXPECT_FALSE(t.has_isolate());
}

TEST(FsReroute, BuiltInsFirstThenTheEarliestUserRule) {
  PolicyTable t;
  t.add("/tmp/pytest-of-*/**", Policy::Isolate);  // shadowed by the built-in
  t.add("/srv/d/*.db", Policy::Isolate);
  t.add("/srv/d/**", Policy::Share);
  t.add("/srv/d/*.db", Policy::Share);  // a second registration of a pattern: the first still wins
  EXPECT_TRUE(t.has_isolate());
  const std::pair<const char*, std::optional<Policy>> cases[] = {
      {"/tmp/pytest-of-root/p0/x.db", Policy::Share},
      {"/dev/null", Policy::Share},
      {"/var/lib/libuuid/clock.txt", Policy::Share},
      {"/tmp/pytest_vorn_1/x", Policy::Share},
      {"/srv/d/a.db", Policy::Isolate},
      {"/srv/d/sub/a.db", Policy::Share},
      {"/srv/other/a.db", std::nullopt},
      {"srv/d/a.db", std::nullopt},
  };
  for (const auto& [path, policy] : cases) EXPECT_EQ(t.policy_for(path), policy) << path;
}

struct Tree {
  std::string root;
  Tree() {
    char tmpl[] = "/tmp/vorn_seed_XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the template is a writable array
    // and not a string literal.
    root = ::mkdtemp(tmpl);
  }
  ~Tree() { std::system(("rm -rf '" + root + "'").c_str()); }
  std::string operator/(const std::string& p) const { return root + "/" + p; }
  void file(const std::string& p, const std::string& text, mode_t mode = 0644) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set.
    std::ofstream(*this / p) << text;
    ::chmod((*this / p).c_str(), mode);
  }
  void dir(const std::string& p) const { ::mkdir((*this / p).c_str(), 0755); }
  std::string read(const std::string& p) const {
    std::ifstream in(*this / p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& p) const {
    // lstat looks at the entry itself, so a link with a missing target still counts as existing.
    struct stat st {};
    return ::lstat((*this / p).c_str(), &st) == 0;
  }
};

TEST(FsReroute, SeedingCopiesWhatIsolateRulesCoverAndEndsOnLinkLoops) {
  Tree t;
  t.dir("sub");
  t.dir("deep");
  t.dir("deep/er");
  t.dir("dir.db");
  t.file("a.db", "new", 0640);
  t.file("jw04_a.db", "old");   // replaced
  t.file("jw01_a.db", "left");  // a copy of another worker: never copied
  t.file("sub/b.db", "b");      // an earlier share rule covers it
  t.file("deep/er/c.db", "c");
  t.file("note.txt", "n");
  ASSERT_EQ(::symlink(t.root.c_str(), (t / "deep/up").c_str()), 0);  // a link to an ancestor
  ASSERT_EQ(::symlink("a.db", (t / "alias.db").c_str()), 0);         // followed: a regular file
  PolicyTable table;
  table.add(t / "sub/**", Policy::Share);
  table.add(t / "**/*.db", Policy::Isolate);
  table.seed(4);
  EXPECT_EQ(t.read("jw04_a.db"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((t / "jw04_a.db").c_str(), &st), 0);
  // 0640 differs from the 0644 that the other files get, so this shows that the source's mode
  // reaches the copy.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(t.read("deep/er/jw04_c.db"), "c");
  EXPECT_EQ(t.read("jw04_alias.db"), "new");
  // Each name is absent for its own reason: a.db's source is another worker's copy, b.db falls
  // under the share rule, dir.db is a directory and note.txt matches no isolate rule.
  for (const char* absent : {"jw04_jw01_a.db", "sub/jw04_b.db", "jw04_dir.db", "jw04_note.txt"})
    EXPECT_FALSE(t.exists(absent)) << absent;
}

TEST(FsReroute, SeedingStopsAtTheFirstFailedCopy) {
  Tree t;
  t.file("x.db", "x");
  t.dir("jw02_x.db");  // the copy's name is taken by a directory
  PolicyTable table;
  table.add(t / "*.db", Policy::Isolate);
  try {
    table.seed(2);
    ADD_FAILURE() << "seeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "seeding \"" + (t / "jw02_x.db") + "\" from \"" + (t / "x.db") + "\"");
    // message() holds the outer context with the two paths, while the system's reason for the
    // failure is found in chain().
    EXPECT_NE(e.chain().find("Is a directory"), std::string::npos) << e.chain();
  }
  PolicyTable empty;
  EXPECT_NO_THROW(empty.seed(2));
}

TEST(FsReroute, ExpandNeverEntersPseudoFileSystems) {
  std::vector<std::string> found;
  // On Linux the star could match proc, whose self/status exists, so an empty result shows that
  // the walk left it out.
  expand_into(PathPattern::compile("/*/self/status"), found);
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::j4::fs_reroute
