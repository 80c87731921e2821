#include "infra/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "base/fast_rand.h"

namespace vorn::infra {
namespace {

// Runs `body` in a forked child and returns what it wrote into the pipe (fixed-size record).
template <class T, class Fn>
T in_child(Fn body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    T value = body();
    ssize_t n = write(fds[1], &value, sizeof value);
    _exit(n == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  close(fds[1]);
  T value{};
  ssize_t got = read(fds[0], &value, sizeof value);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof value));
  return value;
}

struct Pids {
  int32_t cached;
  int32_t real;
};

TEST(CurrentPid, MatchesGetpid) { EXPECT_EQ(get_current_pid(), getpid()); }

TEST(CurrentPid, ForkedChildrenOverTwoGenerationsSeeTheirOwnPid) {
  ASSERT_EQ(get_current_pid(), getpid());  // cached in the parent before the forks
  std::array<Pids, 2> gens = in_child<std::array<Pids, 2>>([] {
    Pids child{get_current_pid(), static_cast<int32_t>(getpid())};
    Pids grandchild = in_child<Pids>([] { return Pids{get_current_pid(), static_cast<int32_t>(getpid())}; });
    return std::array<Pids, 2>{child, grandchild};
  });
  for (const Pids& p : gens) {
    EXPECT_EQ(p.cached, p.real);
    EXPECT_NE(p.cached, getpid());
  }
  EXPECT_NE(gens[0].real, gens[1].real);
  EXPECT_EQ(get_current_pid(), getpid());
}

TEST(CurrentPid, ChildOfAProcessThatNeverAskedStillReadsItsPid) {
  // The first call in a fresh child registers the hook itself; nothing was cached before.
  Pids p = in_child<Pids>([] {
    Pids inner = in_child<Pids>([] { return Pids{get_current_pid(), static_cast<int32_t>(getpid())}; });
    return inner;
  });
  EXPECT_EQ(p.cached, p.real);
}

TEST(ForkedChild, DrawsADifferentRandomSequenceThanItsParent) {
  register_fork_handlers();
  (void)fast_rand::next_u64();  // the parent's state exists before the fork
  using Draws = std::array<uint64_t, 4>;
  Draws child = in_child<Draws>([] {
    Draws d;
    for (auto& x : d) x = fast_rand::next_u64();
    return d;
  });
  Draws parent;
  for (auto& x : parent) x = fast_rand::next_u64();
  for (size_t i = 0; i < parent.size(); ++i) EXPECT_NE(parent[i], child[i]) << "draw " << i;
}

}  // namespace
}  // namespace vorn::infra
