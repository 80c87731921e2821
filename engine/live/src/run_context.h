// What the live session's span operations need of the run context and its coverage scopes.
// The run context layer (engine/run) implements these; the live tests use a small model.
//
// Locks: the live session calls these with the interpreter lock and the session lock held,
// and `restore_coverage` and `CoverageContext::move_writer_refs` also under the coverage lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::pgraph {
class CodeUnit;
class CoverageSpan;
class DepsCollector;
}  // namespace vorn::pgraph

namespace vorn::tracer {
class TraceContext;
}

namespace vorn::live {

// Bits of a coverage context's state word.
inline constexpr uint32_t kCoverageMoved = 1u << 31;      // its span finished
inline constexpr uint32_t kCoverageForwarded = 1u << 30;  // its writers went to the outer context

// One coverage scope, opened when a span that records coverage starts.
class CoverageContext {
 public:
  virtual ~CoverageContext() = default;
  // The span whose collector receives the scope's hits, if any.
  virtual pgraph::CoverageSpan* collector() const = 0;
  // The scope the span was started in.
  virtual const std::shared_ptr<CoverageContext>& outer() const = 0;
  virtual uint32_t state() const = 0;
  // Opened for a "server" or "consumer" span under request coverage.
  virtual bool server_or_consumer() const = 0;
  // After the span finished: hands the scope's writers to the outer scope (or drops them) and
  // marks the scope moved.
  virtual void move_writer_refs() = 0;
};

// Opaque to the live session: the run context's task at span start.
class TaskState {
 public:
  virtual ~TaskState() = default;
};

// What restores a run context when a span that opened a coverage scope finishes. Carried by
// the span's trace frame as its attachment.
struct CoverageFrame {
  std::shared_ptr<CoverageContext> context;  // the scope the span opened
  pgraph::CodeUnit* caller_unit = nullptr;    // the caller's code unit before the span
  std::shared_ptr<TaskState> task;            // the task at span start
};

// Task-flag bits: 0-1 the test phase, bit 2 belongs to the task and is never touched here.
inline constexpr uint8_t kTaskPhaseMask = 0x03;
inline constexpr uint8_t kTaskPhaseSetup = 1;
inline constexpr uint8_t kTaskPhaseTeardown = 2;

class RunContext {
 public:
  virtual ~RunContext() = default;
  // The telemetry span stack of this flow.
  virtual const std::shared_ptr<tracer::TraceContext>& trace() const = 0;
  // The current coverage scope, if any.
  virtual std::shared_ptr<CoverageContext> coverage() const = 0;
  // The flag byte of the run context's task context; null without a task.
  virtual std::atomic<uint8_t>* task_flags() const = 0;
  // Opens a scope on `collector` inside the current one and enters it.
  virtual CoverageFrame start_coverage(pgraph::CoverageSpan* collector, bool server_or_consumer,
                                       std::optional<std::string> scope) = 0;
  // Puts the task back and enters the frame scope's outer scope with the frame's unit.
  virtual void restore_coverage(const CoverageFrame& frame) = 0;
  // The collector the current run context writes to, if any (nothing is created).
  virtual pgraph::DepsCollector* read_current_collector() const = 0;
  // Whether a missing collector must be reported for this run context.
  virtual bool reports_missing_collector() const = 0;
};

// Follows the chain of scopes handed to their outer scope, from `c`; the first scope not
// handed on (which may be moved, or live), or null. A forwarded scope without an outer one
// is a broken invariant.
CoverageContext* resolve_forwarded(CoverageContext* c);

}  // namespace vorn::live
