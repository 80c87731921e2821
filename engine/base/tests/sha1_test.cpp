#include "base/sha1.h"
#include "base/hex.h"
#include "hex_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using testing::hex;

TEST(Sha1, KnownDigestsAndReuse) {
  EXPECT_EQ(hex(sha1(std::string_view(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1(std::string_view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // One million 'a' fed in uneven pieces; finish() then starts over.
  Sha1 h;
  const std::string piece(997, 'a');
  size_t fed = 0;
  for (; fed + piece.size() <= 1000000; fed += piece.size()) h.update(piece);
  h.update(std::string(1000000 - fed, 'a'));
  EXPECT_EQ(hex(h.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  h.update(std::string_view("abc"));
  EXPECT_EQ(hex(h.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");

  Sha1 moved = std::move(h);
  moved.update(std::string_view("abc"));
  EXPECT_EQ(hex(moved.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The one-shot functions share one context per thread: interleaved calls from several
// threads, and a Sha1 in use meanwhile on the same thread, keep their inputs apart.
TEST(Sha1, OneShotPerThreadContext) {
  Sha1 open;
  open.update(std::string_view("ab"));
  EXPECT_EQ(hex(sha1(std::string_view(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  open.update(std::string_view("c"));
  EXPECT_EQ(hex(open.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");

  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        const bool blob = (i + t) % 2 == 0;
        const auto got = blob ? git_blob_id(std::string_view("hello\n")) : sha1(std::string_view("abc"));
        const char* want = blob ? "ce013625030ba8dba906f756967f9e9ca394464a" : "a9993e364706816aba3e25717850c26c9cd0d89d";
        if (hex(got) != want) ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Expected ids from `git hash-object --stdin` (git 2.39) over the same bytes.
TEST(GitBlobId, KnownContents) {
  struct Case {
    const char* label;
    std::string content;
    const char* id;
  };
  const Case cases[] = {
      {"empty", "", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
      {"hello newline", "hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
      {"with NUL", std::string("a\0b", 3), "20b5be91886d0b6f26dc98a225c0dac05fe2c86e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hex(git_blob_id(c.content)), c.id);
  }
}

// Live comparison with git itself on generated files (binary content, sizes across the
// decimal-length boundaries of the header).
TEST(GitBlobId, MatchesGitHashObject) {
  if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "vorn_git_blob_id";
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(11);
  for (size_t size : {size_t{0}, size_t{9}, size_t{10}, size_t{99}, size_t{100}, size_t{4096}, size_t{1 << 20}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const auto path = dir / ("blob_" + std::to_string(size));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    // --no-filters: hash the bytes as they are, whatever attributes apply to the path.
    const std::string cmd = "git hash-object --no-filters '" + path.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(git_blob_id(data)) + "\n", line);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn
