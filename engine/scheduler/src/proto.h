// The messages between the master's scheduler and the workers, and the records they carry.
// Each message is one transport message whose body is the value in the binary message
// encoding (byte tables: docs/formats/scheduler-protocol.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/msg_codec.h"
#include "db/telemetry.h"

namespace vorn::scheduler {

// One schedulable work item of a job: a job-wide running number, or the position inside the
// discovery batch named by `group_id`.
struct TaskId {
  uint64_t id = 0;
  std::optional<uint64_t> group_id;

  static auto msg_fields(auto& self) { return std::tie(self.id, self.group_id); }
  friend bool operator==(const TaskId&, const TaskId&) = default;
  // "TaskId { id: 7, group_id: Some(3) }".
  std::string debug() const;
};

enum class WorkerTaskKind : uint8_t { Generic = 0, Test = 1, DiscoveryBatch = 2 };
constexpr WorkerTaskKind msg_enum_last(WorkerTaskKind) { return WorkerTaskKind::DiscoveryBatch; }
std::string_view worker_task_kind_name(WorkerTaskKind kind);

// The queue class of a task, in the order a plan serves them.
enum class QueueId : uint8_t { NodeMutex = 0, MainOnly = 1, Regular = 2 };
constexpr QueueId msg_enum_last(QueueId) { return QueueId::Regular; }
std::string_view queue_id_name(QueueId queue);

// How test selection judged a test; written by the selection, carried here.
struct SelectResult {
  bool in_scope = false;
  uint8_t n_baselines = 0;
  uint32_t max_marks = 0;
  uint8_t n_required = 0;
  bool selected = false;
  std::vector<std::string> reasons;

  static auto msg_fields(auto& self) {
    return std::tie(self.in_scope, self.n_baselines, self.max_marks, self.n_required, self.selected, self.reasons);
  }
  friend bool operator==(const SelectResult&, const SelectResult&) = default;
};

// One work item sent to a worker. Copies are deep (nested items and reasons included).
struct WorkerTask {
  WorkerTaskKind kind = WorkerTaskKind::Generic;
  std::string name;
  TaskId task_id;
  uint8_t max_attempts = 0;
  uint32_t attempt = 0;
  std::chrono::nanoseconds timeout{0};  // zero: none
  SelectResult select;
  std::vector<WorkerTask> items;  // DiscoveryBatch only

  static auto msg_fields(auto& self) {
    return std::tie(self.kind, self.name, self.task_id, self.max_attempts, self.attempt, self.timeout, self.select,
                    self.items);
  }
  friend bool operator==(const WorkerTask&, const WorkerTask&) = default;
};

// The report of one finished work item; `payload` is the worker's encoded result, opaque here.
struct TaskFinishedMsg {
  TaskId task_id;
  db::Span span;
  std::vector<uint8_t> payload;
  bool request_work = false;

  static auto msg_fields(auto& self) { return std::tie(self.task_id, self.span, self.payload, self.request_work); }
  friend bool operator==(const TaskFinishedMsg&, const TaskFinishedMsg&) = default;
};

namespace s2w {
struct AssignWork {
  QueueId queue = QueueId::Regular;
  std::vector<WorkerTask> tasks;
  static auto msg_fields(auto& self) { return std::tie(self.queue, self.tasks); }
  friend bool operator==(const AssignWork&, const AssignWork&) = default;
};
struct StealWork {
  uint64_t count = 0;
  static auto msg_fields(auto& self) { return std::tie(self.count); }
  friend bool operator==(const StealWork&, const StealWork&) = default;
};
struct SetAffinity {
  std::vector<uint64_t> cpus;
  static auto msg_fields(auto& self) { return std::tie(self.cpus); }
  friend bool operator==(const SetAffinity&, const SetAffinity&) = default;
};
struct Ext {
  std::vector<uint8_t> data;
  static auto msg_fields(auto& self) { return std::tie(self.data); }
  friend bool operator==(const Ext&, const Ext&) = default;
};
}  // namespace s2w

// Scheduler to worker; the alternative's index is the variant index on the wire.
using Sched2WorkerMsg = std::variant<s2w::AssignWork, s2w::StealWork, s2w::SetAffinity, s2w::Ext>;

namespace w2s {
struct TaskStarted {
  TaskId task_id;
  static auto msg_fields(auto& self) { return std::tie(self.task_id); }
  friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
};
struct TaskFinished {
  TaskFinishedMsg msg;
  static auto msg_fields(auto& self) { return std::tie(self.msg); }
  friend bool operator==(const TaskFinished&, const TaskFinished&) = default;
};
struct RequestWork {
  uint64_t finished = 0;
  static auto msg_fields(auto& self) { return std::tie(self.finished); }
  friend bool operator==(const RequestWork&, const RequestWork&) = default;
};
struct InitFailed {
  std::string error;
  static auto msg_fields(auto& self) { return std::tie(self.error); }
  friend bool operator==(const InitFailed&, const InitFailed&) = default;
};
struct FinishedBatch {
  std::vector<TaskFinishedMsg> results;
  std::vector<uint8_t> ext;
  bool request_work = false;
  static auto msg_fields(auto& self) { return std::tie(self.results, self.ext, self.request_work); }
  friend bool operator==(const FinishedBatch&, const FinishedBatch&) = default;
};
struct Recycling {
  friend bool operator==(const Recycling&, const Recycling&) = default;
};
struct Ext {
  std::vector<uint8_t> data;
  static auto msg_fields(auto& self) { return std::tie(self.data); }
  friend bool operator==(const Ext&, const Ext&) = default;
};
}  // namespace w2s

// Worker to scheduler.
using Worker2SchedMsg = std::variant<w2s::TaskStarted, w2s::TaskFinished, w2s::RequestWork, w2s::InitFailed,
                                     w2s::FinishedBatch, w2s::Recycling, w2s::Ext>;

// Decoding of a message body from another process; bytes after the value are ignored.
// Malformed input throws IoError (UnexpectedEof or InvalidData) with the codec's text.
Sched2WorkerMsg decode_sched2worker(std::span<const uint8_t> bytes);
Worker2SchedMsg decode_worker2sched(std::span<const uint8_t> bytes);

}  // namespace vorn::scheduler

template <>
struct std::hash<vorn::scheduler::TaskId> {
  size_t operator()(const vorn::scheduler::TaskId& t) const noexcept {
    size_t h = std::hash<uint64_t>()(t.id);
    if (t.group_id) h ^= std::hash<uint64_t>()(*t.group_id) * 0x9e3779b97f4a7c15ull + 1;
    return h;
  }
};

// "3.7" with a group, "7" without.
template <>
struct fmt::formatter<vorn::scheduler::TaskId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::scheduler::TaskId& t, Ctx& ctx) const {
    if (t.group_id) return fmt::format_to(ctx.out(), "{}.{}", *t.group_id, t.id);
    return fmt::format_to(ctx.out(), "{}", t.id);
  }
};
