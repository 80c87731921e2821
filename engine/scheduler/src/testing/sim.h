// A deterministic schedule simulator: discrete events in virtual time. The planned schedule
// drives the real Scheduler through a ScriptedHub with simulated workers that run tests for
// their actual times; the anchors model the two stock pytest-xdist modes on the same tasks,
// workers and latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/scheduler.h"
#include "scheduler/task.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::scheduler::testing::sim {

struct SimTask {
  std::string name;
  nanoseconds expected{0};  // what the planner is told
  nanoseconds actual{0};    // what the run takes
  QueueId queue = QueueId::Regular;
  bool flaky = false;  // fails on its first attempt
};

// What happens to one worker.
struct Fault {
  enum class Kind : uint8_t { Absent, Lost, Recycle, InitFail };
  Kind kind = Kind::Absent;
  nanoseconds at{0};  // Lost: drops at this time; Recycle: restarts after the test running then
};

struct Scenario {
  uint64_t nodes = 1;
  uint64_t workers_per_node = 4;
  std::vector<SimTask> tasks;
  nanoseconds latency = std::chrono::milliseconds(1);  // one way
  std::map<uint64_t, Fault> faults;
  SchedulerSettings settings;
  nanoseconds time_bound = std::chrono::hours(48);
};

enum class Schedule : uint8_t { Planned, Load, Worksteal };
std::string_view schedule_name(Schedule s);

struct SimResult {
  bool finished = false;  // every task's result arrived within the time bound
  nanoseconds makespan{0};
  uint64_t steals = 0;
  uint64_t messages = 0;  // both ways
  uint64_t results = 0;
  uint64_t duplicates = 0;
  uint64_t double_counted = 0;  // first results of one work item counted twice (a fault)
  uint64_t reruns = 0;
  size_t stranded = 0;  // unfinished subtasks and staged tasks at the end
};

SimResult simulate(const Scenario& sc, Schedule schedule);

// The session's side of a simulated run whose scheduler the caller owns: what a work item
// does on a simulated worker, and what the session does with each poll's events.
struct WorkOutcome {
  nanoseconds took{0};
  SpanResult result = SpanResult::Ok;
  std::vector<uint8_t> payload;
};
class SimSession {
 public:
  virtual ~SimSession() = default;
  virtual WorkOutcome run(uint64_t worker, const WorkerTask& item) = 0;
  // The events of one poll; the simulator has counted their results already.
  virtual void handle(const std::vector<SchedulerEvent>& evs) = 0;
  // After every step (the planning pass, a dispatch).
  virtual void post_events() = 0;
};

// Simulated workers for a scheduler built on `hub` and `clock` whose initialisation is
// finished: they connect (with the faults given), run what they are sent and report, until
// every task has finished or the time bound has passed. `reruns` is the session's to count.
SimResult run_workers(Scheduler& s, ScriptedHub& hub, VirtualClock& clock, SimSession& session,
                      const std::map<uint64_t, Fault>& faults = {}, nanoseconds latency = std::chrono::milliseconds(1),
                      nanoseconds time_bound = std::chrono::hours(48));
// max(Σ actual / workers, the longest task).
nanoseconds lower_bound(const Scenario& sc);

// Seeded distributions of expected times; actual = expected × log-normal(σ 0.3).
enum class Dist : uint8_t { LogNormal, Pareto };
std::vector<SimTask> synthetic(size_t n, Dist dist, nanoseconds median, uint64_t seed);
// Tests of two runs of one suite ({"tests": [[name, seconds], ...]} each, zstd frames):
// expected from a, actual from b, in a's order; tests missing from b keep their a time.
std::vector<SimTask> load_durations(const std::string& path_a, const std::string& path_b);

}  // namespace vorn::scheduler::testing::sim
