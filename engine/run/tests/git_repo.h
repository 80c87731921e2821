// A Git repository made with the git CLI in a temporary directory, for the tests of what
// changed since a baseline's commit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorn::run::testing {

// Runs `cmd` through the shell and returns its stdout without trailing newlines, so the hash from
// `rev-parse` can be used as it is. A non-zero exit fails the running test but does not stop it:
// the output read so far is still returned.
inline std::string sh(const std::string& cmd) {
  const std::string full = cmd + " 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Replaces an existing file's text. The temporary stream closes at the end of its statement, so a
// git command that follows sees the whole text.
inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A repository whose first commit (`head`) holds `files` (path, text).
struct Repo {
  std::filesystem::path dir;
  std::string head;

  explicit Repo(const std::vector<std::pair<std::string, std::string>>& files = {
                    {"app.py", "def f(): return 1\n"}, {"data/config.json", "{}\n"}, {"pytest.ini", "[pytest]\n"}}) {
    // Process id plus counter keeps repositories apart: process 41 gets vorn_changed_41_0, then
    // vorn_changed_41_1. A reused id may find an old directory, hence the removal first.
    dir = std::filesystem::temp_directory_path() / fmt::format("vorn_changed_{}_{}", getpid(), counter()++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    git("init -q");
    for (const auto& [path, text] : files) write(dir / path, text);
    git("add -A");
    git("commit -q -m base");
    // Read once: later commits made through `git` leave `head` at the base commit.
    head = git("rev-parse HEAD");
  }
  ~Repo() { std::filesystem::remove_all(dir); }
  // A copy's destructor would delete the directory the other still uses.
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;
  std::string git(const std::string& args) {
    // The identity is passed per command, so commits work on a machine without git configuration.
    // `args` reaches the shell unquoted.
    return sh(fmt::format("git -C {} -c user.email=t@e -c user.name=t {}", dir.string(), args));
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace vorn::run::testing
