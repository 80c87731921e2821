#include "scheduler/proto.h"

namespace vorn::scheduler {

std::string TaskId::debug() const {
  if (group_id) return fmt::format("TaskId {{ id: {}, group_id: Some({}) }}", id, *group_id);
  return fmt::format("TaskId {{ id: {}, group_id: None }}", id);
}

std::string_view worker_task_kind_name(WorkerTaskKind kind) {
  switch (kind) {
    case WorkerTaskKind::Generic: return "Generic";
    case WorkerTaskKind::Test: return "Test";
    case WorkerTaskKind::DiscoveryBatch: return "DiscoveryBatch";
  }
  return "Generic";
}

std::string_view queue_id_name(QueueId queue) {
  switch (queue) {
    case QueueId::NodeMutex: return "NodeMutex";
    case QueueId::MainOnly: return "MainOnly";
    case QueueId::Regular: return "Regular";
  }
  return "Regular";
}

Sched2WorkerMsg decode_sched2worker(std::span<const uint8_t> bytes) { return decode_msg<Sched2WorkerMsg>(bytes); }

Worker2SchedMsg decode_worker2sched(std::span<const uint8_t> bytes) { return decode_msg<Worker2SchedMsg>(bytes); }

}  // namespace vorn::scheduler
