// Test helpers: a temporary directory, scoped environment variables, and a fixture that
// runs each test with its own HOME and no VORN_* variables.
#pragma once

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
    path_ = tmpl;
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

}  // namespace vorn::env::testing
