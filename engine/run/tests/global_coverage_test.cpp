// The coverage switchboard: probes report once per active collector through promotions and
// demotions; forks while another thread holds the coverage lock, and children that keep
// only the forking thread's collector.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "self_child.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace global_coverage_test {

using pgraph::DepsCollector;

// A probe object: its counter cell first, then whether its injected block calls back.
struct TestProbe {
  uintptr_t cell = 0;
  bool on = true;
  Probe p() { return &cell; }
};
static_assert(std::is_standard_layout_v<TestProbe>);

void switch_test_probe(Probe probe, bool on) { reinterpret_cast<TestProbe*>(probe)->on = on; }

struct Board {
  GlobalCoverage g;
  explicit Board(bool demote = true) { g.install_process_coverage(nullptr, false, demote, switch_test_probe); }
  ~Board() { RunContext::clear_thread_slots(); }  // the main root refers to this board
};

TEST(GlobalCoverage, PromotionAndDemotion) {
  for (bool demote : {true, false}) {
    SCOPED_TRACE(demote);
    Board b(demote);
    DepsCollector a("a"), c("b");
    TestProbe p, q;
    b.g.add_writer_ref(a);
    EXPECT_TRUE(b.g.record_hit(a, p.p()));
    EXPECT_TRUE(b.g.record_hit(a, q.p()));
    EXPECT_FALSE(p.on || q.on);
    // B activates: concurrent, p and q counted once and armed again.
    b.g.add_writer_ref(c);
    ASSERT_TRUE(b.g.is_concurrent());
    EXPECT_TRUE(p.on && q.on);
    EXPECT_EQ(p.cell, 1u);
    // B's hit on p: counted by both, switched off; again: nothing new.
    EXPECT_TRUE(b.g.record_hit(c, p.p()));
    EXPECT_EQ(p.cell, 2u);
    EXPECT_FALSE(p.on);
    EXPECT_FALSE(b.g.record_hit(c, p.p()));
    EXPECT_EQ(p.cell, 2u);
    // A hit on q by A again: already counted by A, one of two.
    EXPECT_FALSE(b.g.record_hit(a, q.p()));
    EXPECT_TRUE(q.on);

    c.remove_writer_ref();
    b.g.deactivate_collector(c);
    EXPECT_FALSE(b.g.is_active(c));
    EXPECT_TRUE(b.g.is_active(a));
    if (demote) {
      // Singular with A: what A recorded is off again, counters back to zero.
      ASSERT_FALSE(b.g.is_concurrent());
      EXPECT_EQ(p.cell + q.cell, 0u);
      EXPECT_FALSE(p.on || q.on);
      EXPECT_EQ(b.g.switched_off().size(), 2u);
    } else {
      EXPECT_TRUE(b.g.is_concurrent());
      EXPECT_EQ(p.cell, 1u);
      EXPECT_FALSE(p.on);  // A recorded it: it stays off
      EXPECT_TRUE(q.on);
    }
  }
}

TEST(GlobalCoverage, SingularDeactivationAndHitsWithoutCollector) {
  Board b;
  DepsCollector a("a");
  TestProbe p, q;
  b.g.record_hit_without_collector(p.p());  // no collector: off until the next activation
  EXPECT_FALSE(p.on);
  b.g.add_writer_ref(a);
  EXPECT_TRUE(p.on);
  b.g.record_hit(a, q.p());
  b.g.record_hit_without_collector(p.p());  // a collector is active: nothing
  EXPECT_TRUE(p.on);
  a.remove_writer_ref();
  b.g.deactivate_collector(a);
  EXPECT_FALSE(q.on);  // stays off while nothing is active
  b.g.deactivate_collector(a);  // inactive: ignored
  DepsCollector c("c");
  b.g.add_writer_ref(c);
  EXPECT_TRUE(q.on);
  b.g.add_writer_ref(c);  // already referenced: only counted
  EXPECT_EQ(c.writer_refs.load(), 2u);
}

TEST(GlobalCoverage, ReleaseProbeAndSweep) {
  Board b;
  DepsCollector a("a");
  TestProbe p;
  b.g.record_hit_without_collector(p.p());
  b.g.record_hit_without_collector(p.p());
  b.g.release_probe(p.p());  // listed twice, both go
  EXPECT_TRUE(b.g.switched_off().empty());

  // A collector released off-thread is swept at the next activation.
  b.g.add_writer_ref(a);
  a.remove_writer_ref();
  b.g.note_writer_released();
  DepsCollector c("c");
  b.g.add_writer_ref(c);
  EXPECT_FALSE(b.g.is_active(a));
  EXPECT_FALSE(b.g.is_concurrent());
}

TEST(GlobalCoverage, StatisticsCountChanges) {
  Board b;
  b.g.install_stats(true);
  DepsCollector a("a"), c("c");
  TestProbe p;
  b.g.add_writer_ref(a);
  b.g.record_hit(a, p.p());
  b.g.add_writer_ref(c);
  c.remove_writer_ref();
  b.g.deactivate_collector(c);
  const CoverageStatsReport r = b.g.stats()->create_report("l");
  EXPECT_EQ(r.collector_changes, 3u);
  EXPECT_EQ(r.promotions, 1u);
  EXPECT_EQ(r.demotions, 1u);
  EXPECT_EQ(r.probes_switched_on, 1u);
  EXPECT_EQ(r.probes_switched_off, 1u);
  EXPECT_EQ(r.peak_collectors, 1u);  // sampled on the first of every 64 calls
}

// The child's exit status after `body`; 99 when it hung.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  for (int i = 0; i < 6000; ++i) {  // 60 s: slow under sanitizers on a loaded machine
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 99;
}

// A fork while another thread holds the coverage lock: without the fork handlers the child
// inherits the lock held by a thread it does not have and waits for ever.
TEST(GlobalCoverageFork, ChildCanTakeTheLock) {
  GlobalCoverage& g = GlobalCoverage::instance();
  std::atomic<bool> held{false}, forked{false};
  std::thread holder([&] {
    {
      auto lock = g.lock_coverage();
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running at the fork: a finished, unjoined thread is a leak to TSan in the child.
    while (!forked) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const int rc = in_child([&] {
    auto lock = g.lock_coverage();
    return 0;
  });
  forked = true;
  holder.join();
  EXPECT_EQ(rc, 0);
}

// Whether thread `tid` of this process waits in a futex (the system call x86-64 numbers 202).
bool waits_on_a_lock(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  std::string nr;
  in >> nr;
  return nr == "202";
}

// Code under the coverage lock logs and reaches the root trace context (a span finished by
// another run context, a broken invariant), so a fork must take the coverage lock before the
// tracer's handler takes those. Here the switchboard exists before the tracer, as when the
// first probe fires before anything has logged: a thread holds the coverage lock while the
// main thread forks, and logs once the fork waits for that lock. Taken in the other order
// the fork holds the log and root locks the thread needs, and neither moves again.
TEST(GlobalCoverageForkChild, LockOrderOfTheForkHandlers) {
  if (!testing::in_child_case()) GTEST_SKIP() << "run by GlobalCoverageFork.HandlersFollowTheLockOrder";
  GlobalCoverage& g = GlobalCoverage::instance();
  (void)tracer::Tracer::instance();
  const pid_t main_tid = ::gettid();
  std::atomic<bool> held{false}, forked{false};
  std::thread holder([&] {
    {
      auto lock = g.lock_coverage();
      held = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!waits_on_a_lock(main_tid) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      log::info("vorn_run", "logged under the coverage lock while a fork waits");
      auto root = tracer::Tracer::instance().root_context();
      auto root_lock = root->lock();
    }
    while (!forked) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  forked = true;
  holder.join();
  int status = 1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
}

TEST(GlobalCoverageFork, HandlersFollowTheLockOrder) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their fork interceptors hold the allocator across fork(): the logging thread would wait.
  GTEST_SKIP() << "a thread allocates while the fork waits";
#endif
  const testing::ChildEnd end = testing::run_child_case("GlobalCoverageForkChild.LockOrderOfTheForkHandlers", {},
                                                        std::chrono::seconds(60));
  EXPECT_FALSE(end.timed_out) << "the fork and the thread holding the coverage lock deadlocked\n" << end.err;
  testing::expect_child_passed(end);
}

// The child keeps only the forking thread's collector, in singular mode, every probe armed.
TEST(GlobalCoverageFork, ChildKeepsTheForkingThreadsCollector) {
  GlobalCoverage& g = GlobalCoverage::instance();
  g.install_process_coverage(nullptr, false, true, switch_test_probe);
  DepsCollector mine("mine"), other("other");
  TestProbe p, q;
  g.add_writer_ref(mine);
  g.add_writer_ref(other);  // another thread's test
  g.record_hit(mine, p.p());
  g.record_hit(other, p.p());  // counted by both: off
  g.record_hit(other, q.p());
  ASSERT_FALSE(p.on);
  g.set_fork_collector_resolver([&] { return &mine; });
  const int rc = in_child([&] {
    if (g.is_concurrent() || !g.is_active(mine) || g.is_active(other)) return 1;
    if (!p.on || !q.on || p.cell != 0 || q.cell != 0) return 2;
    g.record_hit(mine, q.p());  // singular: the first hit switches it off
    return q.on ? 3 : 0;
  });
  EXPECT_EQ(rc, 0);
  // The parent is untouched.
  EXPECT_TRUE(g.is_concurrent());
  EXPECT_EQ(p.cell, 2u);
  g.set_fork_collector_resolver(nullptr);
  g.install_process_coverage(nullptr, false, true, switch_test_probe);
}

// Test code that forks runs on in the child with the test's collector, which the child does
// not keep (no resolver: a worker's tests fork from Python): its hits switch the probe off
// unrecorded instead of ending the child, until the child records for itself.
TEST(GlobalCoverageFork, ChildThatKeptNoCollectorRunsOn) {
  GlobalCoverage& g = GlobalCoverage::instance();
  g.install_process_coverage(nullptr, false, true, switch_test_probe);
  DepsCollector test("test"), own("own");
  TestProbe p, q, r;
  g.add_writer_ref(test);
  const int rc = in_child([&] {
    if (g.is_active(test)) return 1;
    if (g.record_hit(test, p.p()) || p.on) return 2;  // off, unrecorded
    g.add_writer_ref(own);
    if (!g.record_hit(own, q.p())) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(g.is_active(test));
  EXPECT_TRUE(g.record_hit(test, r.p()));
  g.install_process_coverage(nullptr, false, true, switch_test_probe);
}

}  // namespace global_coverage_test
}  // namespace
}  // namespace vorn::run
