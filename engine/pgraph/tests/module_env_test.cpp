/*
 * Checks the hashes that identify modules, file contents and import environments against
 * independent tools, b3sum and git, run as external commands. Fixed values cover the parts that
 * need no tool, and a test whose tool is not installed is skipped. The expected input bytes are
 * put together by hand here, so a change of byte layout in the hashing code shows up as a
 * mismatch.
 */
#include "pgraph/module_env.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::pgraph {
namespace {

using lpath::LogicalRoot;
using testing::b3sum16;
using testing::hex;
using testing::registry;

// Built with an explicit count: appending the literal "\0" would add an empty C string and lose
// the separator.
std::string z() { return std::string(1, '\0'); }

TEST(ModuleHash, MatchesIndependentBlake3OverTheByteLayout) {
  if (!testing::run_first_line("b3sum --version")) GTEST_SKIP() << "b3sum not installed";
  struct Case {
    const char* label;
    LogicalRoot root;
    std::string id_bytes;
  } cases[] = {
      {"project URI", LogicalRoot::project_uri("host/org/repo"), "host/org/repo"},
      {"project path", LogicalRoot::project_path("/srv/p"), "/srv/p"},
      {"external", LogicalRoot::external("/usr/lib/python3"), "/usr/lib/python3"},
      {"named", LogicalRoot::named(), "Named"},
  };
  const std::string content = "import os\nprint('hi')\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModuleHash h = ModuleHash::create(c.root, "pkg/mod.py", content);
    // The first case hashes "host/org/repo/pkg/mod.py", a zero byte, then the source. Without the
    // zero byte, moving a character from the end of the path to the start of the content would
    // leave the hash unchanged.
    auto expected = b3sum16(c.id_bytes + "/" + "pkg/mod.py" + z() + content);
    ASSERT_TRUE(expected);
    EXPECT_EQ(h.display(), *expected);
  }
}

TEST(ModuleHash, ChangesWithEveryInputAndJoinsWithASlash) {
  auto root = LogicalRoot::project_path("/srv/p");
  ModuleHash base = ModuleHash::create(root, "a/b.py", "x = 1\n");
  EXPECT_NE(ModuleHash::create(root, "a/b.py", "x = 2\n"), base);
  EXPECT_NE(ModuleHash::create(root, "a/c.py", "x = 1\n"), base);
  EXPECT_NE(ModuleHash::create(LogicalRoot::project_path("/srv/q"), "a/b.py", "x = 1\n"), base);
  // A root one directory deeper with a path one component shorter names the same bytes.
  EXPECT_EQ(ModuleHash::create(LogicalRoot::project_path("/srv/p/a"), "b.py", "x = 1\n"), base);
}

TEST(ModuleHash, DisplayIsLowercaseHex) {
  ModuleHash h;
  // Values below 0x10 show that each byte is padded to two digits: 1 must print as "01".
  for (uint8_t i = 0; i < 16; ++i) h.bytes[i] = i;
  EXPECT_EQ(h.display(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(fmt::format("{}", h), "000102030405060708090a0b0c0d0e0f");
}

TEST(GitHash, BlobIds) {
  // These two ids are constants, so they are checked even where git is missing.
  EXPECT_EQ(hex(GitHash::blob("").bytes.data(), 20), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(hex(GitHash::blob("hello\n").bytes.data(), 20), "ce013625030ba8dba906f756967f9e9ca394464a");
  // Against git itself, including binary content and a multi-byte text.
  const std::string samples[] = {"def f():\n    return 1\n", std::string("\0\x01\xFF", 3), "\xC3\xA4\n"};
  for (const auto& s : samples) {
    auto p = testing::write_temp(s, "git");
    auto expected = testing::run_first_line(fmt::format("git hash-object '{}'", p.string()));
    // Removed before the skip below, so that no temporary file is left behind when git cannot be
    // run.
    std::filesystem::remove(p);
    if (!expected) GTEST_SKIP() << "git not installed";
    EXPECT_EQ(hex(GitHash::blob(s).bytes.data(), 20), *expected);
  }
}

// The environment term of one import directory, by b3sum: first 16 bytes read little-endian.
u128 b3_term(const std::string& bytes) {
  auto h = b3sum16(bytes);
  EXPECT_TRUE(h);
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(std::stoul(h->substr(2 * i, 2), nullptr, 16));
  // Byte 0 becomes the lowest eight bits: a digest starting 0a1b gives a number ending in 1b0a.
  // The byte order matters because the terms are added and carries run from low to high.
  return u128_from_le_bytes(b);
}

TEST(ModuleEnv, HashIsAnOrderIndependentSumOfProjectTerms) {
  if (!testing::run_first_line("b3sum --version")) GTEST_SKIP() << "b3sum not installed";
  auto& reg = registry();
  auto arena = graph_serde::StableAlloc::create();
  auto uri = reg.intern(LogicalRoot::project_uri("host/env/repo"));
  auto ppath = reg.intern(LogicalRoot::project_path("/srv/envproj"));
  auto ext = reg.intern(LogicalRoot::external("/usr/lib/py"));

  ModuleEnv empty(*arena);
  EXPECT_EQ(empty.hash(), u128{0});

  // External and named roots add no term, so this environment hashes like the empty one.
  ModuleEnv only_outside(*arena);
  only_outside.import_path.push_box(ImportDir{"site", ext});
  only_outside.import_path.push_box(ImportDir{"x", reg.named_root()});
  EXPECT_EQ(only_outside.hash(), u128{0});

  ModuleEnv a(*arena);
  a.import_path.push_box(ImportDir{"src", uri});
  a.import_path.push_box(ImportDir{"", ppath});
  // A term covers the root id, a zero byte and the directory. An empty directory still keeps the
  // zero byte.
  const u128 expected = b3_term("host/env/repo" + z() + "src") + b3_term("/srv/envproj" + z());
  EXPECT_EQ(a.hash(), expected);

  // The same project directories in reverse, with an external one between them, must give the same
  // sum.
  ModuleEnv swapped(*arena);
  swapped.import_path.push_box(ImportDir{"", ppath});
  swapped.import_path.push_box(ImportDir{"site", ext});
  swapped.import_path.push_box(ImportDir{"src", uri});
  EXPECT_EQ(swapped.hash(), expected);

  ModuleEnv twice(*arena);
  twice.import_path.push_box(ImportDir{"src", uri});
  twice.import_path.push_box(ImportDir{"src", uri});
  // A repeated directory counts twice. Combining the terms with XOR would also ignore order, but
  // would cancel the pair to 0.
  EXPECT_EQ(twice.hash(), 2 * b3_term("host/env/repo" + z() + "src"));
}

TEST(ImportDir, Display) {
  auto r = registry().intern(LogicalRoot::project_uri("host/o/r"));
  EXPECT_EQ(fmt::format("{}", ImportDir{"src", r}), "ProjectUri(host/o/r):src");
}

}  // namespace
}  // namespace vorn::pgraph
