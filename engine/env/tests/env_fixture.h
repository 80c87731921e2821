// Test helpers: a scoped set of environment variables, temporary directories, and Git
// repositories made by the git CLI (temporary HOME, no system configuration, fixed dates).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::env::testing {

// Sets variables for its lifetime and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    apply(name, value);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under the system's temporary directory, removed afterwards. Its path is
// canonical.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-env-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command and returns its standard output (trailing newline trimmed); a
// non-zero exit fails the test.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The git CLI with a private HOME and configuration, and a fixed clock that `tick` advances
// so commit order is by date.
class GitCli {
 public:
  explicit GitCli(std::filesystem::path home) : home_(std::move(home)) {
    std::filesystem::create_directories(home_);
  }

  std::string git(const std::filesystem::path& dir, const std::string& args) {
    return run(fmt::format(
        "cd '{}' && HOME='{}' XDG_CONFIG_HOME='{}' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=a@example.com "
        "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=c@example.com GIT_AUTHOR_DATE='@{} +0000' "
        "GIT_COMMITTER_DATE='@{} +0000' git -c init.defaultBranch=main -c advice.detachedHead=false {} 2>&1",
        dir.string(), home_.string(), home_.string(), clock_, clock_, args));
  }

  // A new repository at `dir` (created), optionally with an origin URL.
  void init(const std::filesystem::path& dir, const std::string& origin = "") {
    std::filesystem::create_directories(dir);
    git(dir, "init -q");
    if (!origin.empty()) git(dir, fmt::format("remote add origin '{}'", origin));
  }

  // Writes a file and commits it; returns the new commit id.
  std::string commit(const std::filesystem::path& repo, const std::string& file, const std::string& text,
                     const std::string& message = "change") {
    write_file(repo / file, text);
    git(repo, fmt::format("add '{}'", file));
    git(repo, fmt::format("commit -q -m '{}'", message));
    tick();
    return git(repo, "rev-parse HEAD");
  }

  void tick(long seconds = 60) { clock_ += seconds; }

 private:
  std::filesystem::path home_;
  long clock_ = 1700000000;
};

}  // namespace vorn::env::testing
