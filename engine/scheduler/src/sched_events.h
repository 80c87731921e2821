// The events a scheduler poll gives, apart from the scheduler itself so that their
// consumers need not parse it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "hub/transport.h"
#include "scheduler/proto.h"

namespace vorn::scheduler {

struct Task;

namespace ev {
struct Hello {
  std::string addr;
  hub::ClientKey key;
  std::vector<uint8_t> data;
  Uuid process;
};
struct ClientGone {
  std::string reason;
  hub::ClientKey key;
};
struct TaskStarted {
  TaskId task_id;
};
// A finished subtask. `duplicate`: the subtask had finished before. `rescheduled`: a rerun
// of the task was already staged when the result arrived; a duplicate of such a task must
// not stage another.
struct TaskFinished {
  TaskFinishedMsg msg;
  hub::ClientKey key;
  Task* task = nullptr;
  bool duplicate = false;
  bool rescheduled = false;
};
struct Message {
  hub::Bytes data;
  hub::ClientKey key;
};
}  // namespace ev

using SchedulerEvent = std::variant<ev::Hello, ev::ClientGone, ev::TaskStarted, ev::TaskFinished, ev::Message>;

// The master's hello callback: (key, hello data) → the hello reply.
using HelloFn = std::function<std::vector<uint8_t>(const hub::ClientKey&, std::span<const uint8_t>)>;

}  // namespace vorn::scheduler
