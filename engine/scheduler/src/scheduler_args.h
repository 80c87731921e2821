// What a scheduler is created from, apart from the scheduler itself: holders of these
// arguments need not parse its tables.
#pragma once

#include <memory>
#include <string>

#include "db/job_status.h"
#include "env/env_config.h"
#include "env/role_config.h"
#include "graph_serde/mem/stable_alloc.h"
#include "scheduler/parallel.h"
#include "scheduler/sched_seams.h"
#include "scheduler/task.h"

namespace vorn::hub {
class Hub;
}

namespace vorn::scheduler {

struct SchedulerArgs {
  graph_serde::StableAllocRef alloc;
  SchedulerSettings settings;
  ParallelConfig parallel;
  std::string public_url;  // the project's; empty: the environment's web address
  std::unique_ptr<hub::Hub> hub;
  db::JobStatus job;
  env::RoleConfig db;  // the database settings
  env::EnvConfig env;
  SchedulerSeams seams;
  std::shared_ptr<SchedClock> clock;  // null: the real clocks
};

}  // namespace vorn::scheduler
