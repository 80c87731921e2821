// Small simulator scenarios: every run ends with each result counted once, nothing stranded
// and one rerun per failing test, whatever happens to the workers.
#include <gtest/gtest.h>

#include "base/log.h"
#include "scheduler/testing/sim.h"

namespace vorn::scheduler::testing::sim {
namespace {

using namespace std::chrono_literals;

// Raises the log threshold to Error for the life of a test. The member initializer reads the old
// level before the constructor body changes it, and the destructor puts it back even when an
// ASSERT leaves the test early.
struct QuietLog {
  log::Level prev = log::min_level();
  QuietLog() { log::set_min_level(log::Level::Error); }
  ~QuietLog() { log::set_min_level(prev); }
};

// Fault-free starting scenario; callers pass different seeds, so each one gets its own set of
// durations.
Scenario base(uint64_t nodes, uint64_t per_node, size_t n_tasks, uint64_t seed) {
  Scenario sc;
  sc.nodes = nodes;
  sc.workers_per_node = per_node;
  sc.tasks = synthetic(n_tasks, Dist::LogNormal, 200ms, seed);
  sc.time_bound = 2h;
  return sc;
}

TEST(Sim, ScenariosEndCleanly) {
  QuietLog quiet;
  struct Case {
    std::string what;
    Scenario sc;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base(1, 4, 300, 1)});
  {
    Scenario sc = base(2, 3, 300, 2);
    for (size_t i = 0; i < sc.tasks.size(); i += 50) sc.tasks[i].queue = QueueId::NodeMutex;
    // The offset 7 keeps the two shares apart: 7, 32, 57 and so on never hit a multiple of 50, so
    // no NodeMutex task is overwritten. Of 300 tasks, 6 are NodeMutex and 12 MainOnly.
    for (size_t i = 7; i < sc.tasks.size(); i += 25) sc.tasks[i].queue = QueueId::MainOnly;
    cases.push_back({"node-mutex and main-only shares", sc});
  }
  {
    Scenario sc = base(1, 4, 300, 3);
    sc.faults[1] = Fault{Fault::Kind::Lost, 2s};
    sc.faults[2] = Fault{Fault::Kind::Recycle, 1s};
    cases.push_back({"lost and recycling workers", sc});
  }
  {
    Scenario sc = base(1, 4, 300, 4);
    sc.faults[1] = Fault{Fault::Kind::Absent, 0s};
    sc.faults[3] = Fault{Fault::Kind::InitFail, 0s};
    cases.push_back({"absent and failing workers", sc});
  }
  {
    Scenario sc = base(1, 4, 300, 5);
    // Without stealing, the work of the absent and the lost worker still has to get done, since
    // the checks below allow no stranded task.
    sc.settings.work_stealing = false;
    sc.faults[1] = Fault{Fault::Kind::Absent, 0s};
    sc.faults[2] = Fault{Fault::Kind::Lost, 1s};
    cases.push_back({"stealing off, absent and lost workers", sc});
  }
  {
    Scenario sc = base(2, 2, 300, 6);
    // Marks 30 of the 300 tests, so exactly 30 reruns are expected; the worker lost in the same
    // run must not add to them.
    for (size_t i = 0; i < sc.tasks.size(); i += 10) sc.tasks[i].flaky = true;
    sc.faults[3] = Fault{Fault::Kind::Lost, 3s};
    cases.push_back({"flaky tests", sc});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SimResult r = simulate(c.sc, Schedule::Planned);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.stranded, 0u);
    EXPECT_EQ(r.double_counted, 0u);
    // Scenarios without flaky tests expect zero reruns, so a rerun caused by a worker fault alone
    // fails the check.
    size_t flaky = 0;
    for (const auto& t : c.sc.tasks) flaky += t.flaky ? 1 : 0;
    EXPECT_EQ(r.reruns, flaky);
    EXPECT_GE(r.makespan, lower_bound(c.sc));
  }
}

TEST(Sim, PlannedMakespanNearTheBoundAndTheAnchors) {
  QuietLog quiet;
  Scenario sc = base(1, 8, 2000, 7);
  const nanoseconds lb = lower_bound(sc);
  const SimResult planned = simulate(sc, Schedule::Planned);
  const SimResult load = simulate(sc, Schedule::Load);
  const SimResult steal = simulate(sc, Schedule::Worksteal);
  // Stops here if a run was cut short, because its makespan would mean nothing in the comparisons
  // below.
  ASSERT_TRUE(planned.finished && load.finished && steal.finished);
  // Allows 20% over the bound. The multiplication has to come first in integer arithmetic: 100 *
  // 12 / 10 is 120, while 12 / 10 alone would be 1. The other two schedules are only held to the
  // lower bound.
  EXPECT_LE(planned.makespan.count(), lb.count() * 12 / 10);
  EXPECT_GE(load.makespan, lb);
  EXPECT_GE(steal.makespan, lb);
}

TEST(Sim, DeterministicRuns) {
  QuietLog quiet;
  Scenario sc = base(1, 4, 200, 8);
  // The fault makes the runs repeat the recovery path too. Message and steal counts are compared
  // as well, since two runs could differ inside and still end at the same makespan.
  sc.faults[2] = Fault{Fault::Kind::Lost, 1s};
  const SimResult a = simulate(sc, Schedule::Planned);
  const SimResult b = simulate(sc, Schedule::Planned);
  EXPECT_EQ(a.makespan, b.makespan);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.steals, b.steals);
}

}  // namespace
}  // namespace vorn::scheduler::testing::sim

namespace vorn::scheduler::testing::sim {
namespace {

TEST(SimData, NetworkxDurations) {
  // The path is joined from adjacent literals, so VORN_SOURCE_DIR must expand to a quoted string.
  const std::string dir = VORN_SOURCE_DIR "/bench/scheduler/data/";
  const auto tasks = load_durations(dir + "networkx-2.8.8.a.json.zst", dir + "networkx-2.8.8.b.json.zst");
  EXPECT_GT(tasks.size(), 4000u);
}

}  // namespace
}  // namespace vorn::scheduler::testing::sim
