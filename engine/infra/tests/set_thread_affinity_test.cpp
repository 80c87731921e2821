/*
 * Checks that pinning affects the calling thread alone and that unusable CPU lists raise
 * InvalidInput. Each call to set_thread_affinity runs in a short-lived thread, so the test thread
 * keeps its own mask.
 */
#include "infra/set_thread_affinity.h"

#include <sched.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::infra {
namespace {

TEST(SetThreadAffinity, PinsOnlyTheCallingThread) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // Takes the lowest CPU this thread may use, since CPU 0 may be outside the allowed set.
  uint32_t first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  std::thread([&] {
    std::vector<uint32_t> one{first};
    set_thread_affinity(one);
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(first, &now));
  }).join();
  // Pid 0 means the calling thread, so this compares the test thread's mask with the one saved
  // before.
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(SetThreadAffinity, Errors) {
  struct Case {
    const char* label;
    std::vector<uint32_t> cpus;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"empty list", {}, IoErrorKind::InvalidInput},
      {"beyond any mask", {100000}, IoErrorKind::InvalidInput},
      {"no such CPU online", {8000}, IoErrorKind::InvalidInput},  // kernel: EINVAL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::thread([&] {
      try {
        set_thread_affinity(c.cpus);
        ADD_FAILURE() << "no error";
      } catch (const IoError& e) {
        EXPECT_EQ(e.code(), c.kind) << e.message();
      }
    }).join();
  }
}

}  // namespace
}  // namespace vorn::infra
