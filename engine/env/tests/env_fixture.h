// Test helpers: a temporary directory, scoped environment variables, a fixture that runs
// each test with its own HOME and no VORN_* variables, and Git repositories made by the git
// CLI (private HOME, no system configuration, fixed dates).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::env::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-env-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets and unsets variables; every touched variable gets its old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Unsets every VORN_* variable.
  void scrub_vorn() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("VORN_")) names.emplace_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) unset(n);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh HOME and no VORN_* variables for each test.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars.scrub_vorn();
    vars.set("HOME", home.path().string());
  }
  std::filesystem::path root() const { return home.path() / ".vorn"; }
  // Creates "<id>.env", optionally with a services-client.env of the given ENV_TYPE.
  std::filesystem::path make_env(const std::string& id, std::optional<std::string> type = std::nullopt) {
    auto dir = root() / (id + ".env");
    std::filesystem::create_directories(dir);
    if (type) write_file(dir / "services-client.env", "ENV_TYPE=" + *type + "\n");
    return dir;
  }

  TempDir home;
  ScopedEnv vars;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command and returns its standard output (trailing newlines trimmed); a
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
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The git CLI with a private HOME and configuration, and a clock that `tick` advances so
// that commit dates are fixed and increasing.
class GitCli {
 public:
  explicit GitCli(std::filesystem::path home) : home_(std::move(home)) { std::filesystem::create_directories(home_); }

  std::string git(const std::filesystem::path& dir, const std::string& args) {
    return run(fmt::format(
        "cd '{}' && HOME='{}' XDG_CONFIG_HOME='{}' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t "
        "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=c@example.com "
        "GIT_AUTHOR_DATE='@{} +0000' GIT_COMMITTER_DATE='@{} +0000' "
        "git -c init.defaultBranch=main -c advice.detachedHead=false {} 2>&1",
        dir.string(), home_.string(), home_.string(), clock_, clock_, args));
  }

  // A new repository at `dir` (created), optionally with an origin URL.
  void init(const std::filesystem::path& dir, const std::string& origin = "") {
    std::filesystem::create_directories(dir);
    git(dir, "init -q");
    if (!origin.empty()) git(dir, fmt::format("remote add origin '{}'", origin));
  }

  // Writes a file, commits it and returns the new commit id.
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
