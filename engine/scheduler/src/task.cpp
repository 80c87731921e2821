/*
 * Builds tasks out of subtasks and does the duration arithmetic that planning rests on, where a
 * bad value ends in fatal instead of going on as a wrapped number. plan_share sums the
 * max_expected_time of the subtasks and gives a run of them its part of the task's planned time.
 */
#include "scheduler/task.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::scheduler {

nanoseconds checked_add(nanoseconds a, nanoseconds b, std::string_view what) {
  int64_t r = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &r)) fatal(what);
  return nanoseconds(r);
}

nanoseconds checked_sub(nanoseconds a, nanoseconds b, std::string_view what) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &r) || r < 0) fatal(what);
  return nanoseconds(r);
}

nanoseconds TaskDef::max_expected_time() const {
  return checked_add(fixture_time, own_time, "duration overflow in max_expected_time");
}

void TaskDef::update_error(std::string_view text) {
  if (!text.empty()) error = std::string(text);
}

Task Task::create(TaskDef* def, absl::InlinedVector<Subtask, 1> subtasks) {
  if (subtasks.empty()) fatal(fmt::format("task {} has no subtasks", def->name));
  Task t;
  t.def = def;
  t.subtasks = std::move(subtasks);
  return t;
}

Subtask& Task::get_single_subtask() {
  if (subtasks.size() != 1) fatal(fmt::format("task {} has {} subtasks, expected one", def->name, subtasks.size()));
  return subtasks[0];
}

nanoseconds Task::plan_share(size_t first, size_t count) const {
  nanoseconds total{0}, run{0};
  for (size_t i = 0; i < subtasks.size(); ++i) {
    const nanoseconds t = subtasks[i].def->max_expected_time();
    total = checked_add(total, t, "duration overflow in plan_share");
    if (i >= first && i < first + count) run = checked_add(run, t, "duration overflow in plan_share");
  }
  // With expected times of 1 s and 3 s and 8 s planned, the run [1, 2) gets 3/4, so 6 s. A total
  // of zero would divide by zero, so the count decides then.
  const double share = total.count() != 0 ? static_cast<double>(run.count()) / static_cast<double>(total.count())
                                          : static_cast<double>(count) / static_cast<double>(subtasks.size());
  const double r = static_cast<double>(planned.count()) * share;
  // The int64 maximum becomes 2^63 as a double, one more than fits, so r has to stay below it for
  // llround.
  if (!std::isfinite(r) || r < 0 || r >= static_cast<double>(std::numeric_limits<int64_t>::max()))
    fatal(fmt::format("invalid planned share of task {}", def->name));
  return nanoseconds(static_cast<int64_t>(std::llround(r)));
}

}  // namespace vorn::scheduler
