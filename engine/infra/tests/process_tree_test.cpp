#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "fixture_tree.h"
#include "infra/os_threads.h"
#include "infra/process.h"

namespace vorn::infra {
namespace {

using testing::FixtureTree;

// Own pid 100 with: a child 101, a grandchild 102 listed before its parent, a great-grandchild
// 104, a thread 103 that the listing reports as a child, and a process 200 whose name fakes
// "S 100" as its parent while its real parent is 1.
void write_family(const FixtureTree& t) {
  t.write("proc/1/stat", "1 (init) S 0 1 1");
  t.write("proc/102/stat", "102 (sleep) S 101 1 1");
  t.write("proc/101/stat", "101 (sh) S 100 1 1");
  t.write("proc/100/stat", "100 (python3) R 1 1 1");
  t.write("proc/103/stat", "103 (python3) S 100 1 1");
  t.write("proc/104/stat", "104 (cat) S 102 1 1");
  t.write("proc/200/stat", "200 (x) S 100 ) S 1 1 1");
  t.write("proc/300/stat", "300 (other) S 1 1 1");
}

TEST(FindDescendants, FixedPointSparesOwnThreadsAndFakedParents) {
  FixtureTree t;
  write_family(t);
  auto snapshot = list_processes(t.roots());
  EXPECT_EQ(find_descendants(snapshot, 100, {100, 103}), (std::vector<uint32_t>{101, 102, 104}));
  EXPECT_TRUE(find_descendants(snapshot, 300, {300}).empty());
  EXPECT_TRUE(find_descendants({}, 100, {100}).empty());
}

TEST(DescribeProcessTree, Fixture) {
  FixtureTree t;
  write_family(t);
  t.write("proc/101/wchan", "do_wait");
  t.write("proc/1/wchan", "0");
  t.write("proc/105/stat", "105 (bad\xff) S 101 1 1");
  std::string got = describe_process_tree(100, t.roots());
  // Children in snapshot order; no wchan file gives the read error.
  EXPECT_NE(got.find("  pid=100 ppid=1 state=Runnable wchan=unreadable: "), std::string::npos) << got;
  EXPECT_NE(got.find("\n    pid=101 ppid=100 state=Sleeping wchan=do_wait name=sh\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\n      pid=102 ppid=101 "), std::string::npos) << got;
  EXPECT_NE(got.find("\n        pid=104 ppid=102 "), std::string::npos) << got;
  EXPECT_NE(got.find("name=bad\xEF\xBF\xBD\n"), std::string::npos) << got;  // replacement character
  EXPECT_EQ(got.find("pid=200"), std::string::npos) << got;
  EXPECT_LT(got.find("pid=102"), got.find("pid=105"));  // depth first: 102's subtree before 105

  std::string init = describe_process_tree(1, t.roots());
  EXPECT_EQ(init.rfind("  pid=1 ppid=none state=Sleeping wchan=0 name=init\n", 0), 0u) << init;

  EXPECT_EQ(describe_process_tree(999, t.roots()), "  pid=999: no such process\n");
}

TEST(DescribeProcessTree, AProcessThatIsItsOwnParentEndsTheWalk) {
  FixtureTree t;
  t.write("proc/7/stat", "7 (loop) S 7 1 1");
  EXPECT_EQ(describe_process_tree(7, t.roots()).find("pid=7 ppid=7"), 2u);
}

TEST(DescribeProcessTree, ThisMachineShowsAChild) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  std::string got = describe_process_tree(static_cast<uint32_t>(getpid()));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(got.rfind(fmt::format("  pid={} ppid=", getpid()), 0), 0u) << got;
  EXPECT_NE(got.find(fmt::format("\n    pid={} ppid={} ", child, getpid())), std::string::npos) << got;
}

// Starts `sh` with two `sleep`s below it and waits until all three are visible.
pid_t start_shell_tree() {
  pid_t sh = fork();
  if (sh == 0) {
    execl("/bin/sh", "sh", "-c", "sleep 30 & sleep 30 & wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto own = static_cast<uint32_t>(getpid());
  for (int i = 0; i < 500; ++i) {
    if (find_descendants(list_processes(), own, get_current_process_tids()).size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return sh;
}

TEST(KillDescendantProcesses, ReachesGrandchildrenAndSparesTheCaller) {
  std::thread worker([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  EXPECT_EQ(kill_descendant_processes(), 0u);
  pid_t sh = start_shell_tree();
  log::CaptureSink logs;
  EXPECT_EQ(kill_descendant_processes(), 3u);
  int status = 0;
  ASSERT_EQ(waitpid(sh, &status, 0), sh);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].rfind("Kill descendant pid ", 0), 0u);
  worker.join();  // the caller and its threads are still alive
}

TEST(Threads, ListingHoldsEveryThreadAndSignalsReachOne) {
  std::atomic<int32_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    tid = gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();
  auto tids = get_current_process_tids();
  EXPECT_NE(std::find(tids.begin(), tids.end(), uint32_t(getpid())), tids.end());
  EXPECT_NE(std::find(tids.begin(), tids.end(), uint32_t(tid.load())), tids.end());
  EXPECT_EQ(gettid(), getpid());  // gtest runs the test on the main thread

  log::CaptureSink logs;
  send_signal_to_thread(getpid(), tid, 0);  // signal 0: existence check, no delivery
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty());
  stop = true;
  t.join();
  // join returns once the kernel cleared the thread id; the thread is reaped a moment later.
  for (int i = 0; i < 2000 && ::syscall(SYS_tgkill, getpid(), tid.load(), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  send_signal_to_thread(getpid(), tid, 0);  // the thread is gone
  auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(fmt::format("Cannot send signal to thread {}: ", tid.load()), 0), 0u) << warnings[0];
}

}  // namespace
}  // namespace vorn::infra
