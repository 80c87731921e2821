// Path texts and access kinds of the file hooks (no hooks installed here).
#include "j4/fs_trace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vorn::j4::fs_trace {
namespace {

TEST(FsTrace, AccessKinds) {
  // On Linux the access modes are 0, 1 and 2 for read, write and both. The 3 in the last row is
  // none of them and is still expected to read as "rw".
  const std::pair<int, const char*> opens[] = {
      {O_RDONLY, "r"}, {O_WRONLY | O_CREAT | O_TRUNC, "wct"}, {O_RDWR | O_APPEND, "rwa"},
      {O_RDWR | O_CREAT | O_TRUNC | O_APPEND, "rwcta"}, {3, "rw"},
  };
  for (const auto& [flags, kind] : opens) EXPECT_EQ(open_mode(flags), kind) << flags;
  // The kind and the write flag are checked apart because they can differ: "x+" has the unknown
  // kind "?", yet its plus makes it a write.
  const std::tuple<const char*, const char*, bool> fopens[] = {
      {nullptr, "?", false}, {"", "?", false}, {"r", "r", false}, {"rb", "r", false}, {"r+", "rw", true},
      {"w", "wct", true},    {"w+", "rwct", true}, {"a", "wca", true}, {"a+", "rwca", true}, {"x", "?", false},
      {"x+", "?", true},
  };
  for (const auto& [mode, kind, write] : fopens) {
    SCOPED_TRACE(mode ? mode : "null");
    EXPECT_EQ(fopen_mode(mode), kind);
    EXPECT_EQ(fopen_is_write(mode), write);
  }
  // Truncation changes the file, so O_TRUNC makes even a read-only open count as a write.
  EXPECT_FALSE(open_is_write(O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(open_is_write(O_RDONLY | O_TRUNC));
}

TEST(FsTrace, IgnoredPaths) {
  // The near misses mark the limits: ".sock" merely begins like ".so", "m.py.bak" has .py in the
  // middle, and __pycache__ itself is reported while a file inside it is not.
  const std::pair<const char*, bool> cases[] = {
      {"/p/m.py", true},           {"/p/m.pyc", true},         {"/p/m.pyi", true},
      {"/p/_x.so", true},          {"/p/libz.so.1.2", true},   {"/p/x.cpython-311.so", true},
      {"/p/x.sock", false},        {"/p/a.something", false},  {"/p/__pycache__/m.bin", true},
      {"/p/__pycache__", false},   {"/p/data.db", false},      {"/p/m.py.bak", false},
  };
  for (const auto& [path, ignored] : cases) EXPECT_EQ(is_ignored(path), ignored) << path;
}

TEST(FsTrace, ResolveAtReadsTheDescriptorsLinkUpToPathMax) {
  EXPECT_EQ(resolve_at(5, nullptr), std::nullopt);
  EXPECT_EQ(resolve_at(AT_FDCWD, "rel/x"), "rel/x");
  EXPECT_EQ(resolve_at(12345, "/abs"), "/abs");
  // Descriptor 12345 is expected not to be open, so there is no link to read and the number itself
  // goes into the text.
  EXPECT_EQ(resolve_at(12345, "x"), "<fd:12345>/x");
  EXPECT_EQ(absolute(PathKind::Plain, 12345, "rel"), "rel");  // plain paths stay as written
  // A directory whose path is longer than 1,023 bytes.
  char tmpl[] = "/tmp/vorn_resolve_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::string dir = root;
  const std::string part(200, 'd');
  // Each round adds 201 bytes to the 24 of root, so the loop ends after eight rounds at 1,632
  // bytes. Each component stays below the usual 255-byte limit for a name.
  while (dir.size() < 1500) {
    dir += "/" + part;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(resolve_at(fd, "x.db"), dir + "/x.db");
  ::close(fd);
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(FsTrace, CanonicalResolvesTheDirectoryAndKeepsTheName) {
  char tmpl[] = "/tmp/vorn_canon_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ASSERT_EQ(::mkdir((root + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  // The target does not exist, so a canonical that followed the last component could not give the
  // expected /real/f.db.
  ASSERT_EQ(::symlink("elsewhere", (root + "/real/f.db").c_str()), 0);  // the name is kept, links or not
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative rows depend on this directory: entered through the link, it is really root/real,
  // so "../link/f.db" goes up to root and back through the link.
  ASSERT_EQ(::chdir((root + "/link").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {root + "/link/f.db", root + "/real/f.db"},
      {root + "/real/../link/./f.db", root + "/real/f.db"},
      {"f.db", root + "/real/f.db"},
      {"../link/f.db", root + "/real/f.db"},
      {"/nowhere/x/../y/f.db", "/nowhere/y/f.db"},  // no such directory: lexical
      {root + "/link/..", root},
      {"/f.db", "/f.db"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical(in), out) << in;
  // The working directory belongs to the whole process, so it is put back before the tree under it
  // is removed.
  ASSERT_EQ(::chdir(cwd), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace vorn::j4::fs_trace
