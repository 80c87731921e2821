// Failed writes of an export file leave nothing at the path: a missing directory, a
// directory at the path, and a file size limit hit mid-write (the test runs as root, so
// mode bits cannot make a write fail).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "env_fixture.h"

namespace vorn::cov_export::testing {

inline std::set<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

inline bool throws(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

inline void expect_failed_writes_leave_nothing(const std::filesystem::path& tmp,
                                               const std::function<void(const std::filesystem::path&)>& write) {
  {
    SCOPED_TRACE("missing directory");
    const auto path = tmp / "missing" / "out";
    EXPECT_TRUE(throws([&] { write(path); }));
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
  }
  {
    SCOPED_TRACE("a directory at the path");
    const auto dir = tmp / "taken";
    std::filesystem::create_directories(dir / "inner");
    const auto before = entries(dir.parent_path());
    EXPECT_TRUE(throws([&] { write(dir); }));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "inner"));
    EXPECT_EQ(entries(dir.parent_path()), before);  // no temporary file left behind
  }
  {
    SCOPED_TRACE("file size limit");
    const auto dir = tmp / "limited";
    std::filesystem::create_directories(dir);
    const auto path = dir / "out";
    env::testing::write_file(path, "old");
    // In a child: the limit and the ignored signal must not reach the test process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim{64, 64};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
      ::_exit(throws([&] { write(path); }) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
    EXPECT_EQ(env::testing::read_file(path), "old");
    EXPECT_EQ(entries(dir), (std::set<std::filesystem::path>{"out"}));
  }
}

}  // namespace vorn::cov_export::testing
