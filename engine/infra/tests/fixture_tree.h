// A throw-away directory tree for tests that read /proc- and /sys-like files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infra/sysinfo.h"

namespace vorn::infra::testing {

class FixtureTree {
 public:
  FixtureTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-infra-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = tmpl;
  }
  ~FixtureTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  // Writes `content` to root/rel, creating the folders on the way.
  void write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A /proc/self/cgroup text and the control-group files it leads to.
  using Files = std::vector<std::pair<std::string_view, std::string_view>>;
  void write_cgroup(std::string_view cgroup, const Files& files) const {
    write("proc/self/cgroup", cgroup);
    for (auto [rel, content] : files) write(rel, content);
  }
  std::string path(std::string_view rel = "") const { return (root_ / rel).string(); }
  // /proc at root/proc and /sys at root/sys.
  SysRoots roots() const { return SysRoots{path("proc"), path("sys")}; }

 private:
  std::filesystem::path root_;
};

}  // namespace vorn::infra::testing
