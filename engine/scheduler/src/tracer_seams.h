// The scheduler's hooks served by the process's tracer: its crash handler answers whether a
// signal asked the process to stop, and the calling thread's trace context is closed with
// the job's result at shutdown.
#pragma once

#include <memory>

#include "scheduler/sched_seams.h"

namespace vorn::tracer {
class CrashHandler;
}

namespace vorn::scheduler {

std::shared_ptr<const TerminationCheck> crash_termination(std::shared_ptr<tracer::CrashHandler> handler);
SchedulerSeams tracer_seams(std::shared_ptr<tracer::CrashHandler> handler);

}  // namespace vorn::scheduler
