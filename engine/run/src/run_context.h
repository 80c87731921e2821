// The execution context of one thread, asyncio task, callback chain, task thread or request:
// its trace context, its coverage scope and collector, and the task it works for. Each thread
// has a current one in a thread-local slot; the extension module swaps others in with `run`.
//
// Slots for the scope and the task are mutex-guarded (other threads read them: probes,
// flushes, the switchboard's sweep); the collector and initer unit are atomic words.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "live/run_context.h"
#include "live/session.h"
#include "tracer/otel.h"
#include "run/coverage_context.h"
#include "run/task_context.h"

// CPython's object struct (`PyObject`), opaque here: the engine links no interpreter, the
// extension module passes its objects as they are.
struct _object;

namespace vorn::tracer {
class TraceContext;
}
namespace vorn::graph_serde {
class StableAlloc;
}

namespace vorn::run {

class GlobalCoverage;

// The language session's lock as the collector paths take it: a plain reentrant mutex, or the
// extension module's lock that gives up the interpreter lock while it waits.
class SessionLockable {
 public:
  virtual void lock() = 0;
  virtual void unlock() = 0;

 protected:
  ~SessionLockable() = default;
};

class RunContext final : public live::RunContext, public std::enable_shared_from_this<RunContext> {
 public:
  RunContext(GlobalCoverage& board, std::shared_ptr<tracer::TraceContext> trace, std::shared_ptr<TaskContext> task);
  ~RunContext() override;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // ---- thread-local slots ----
  static std::shared_ptr<RunContext> create_root(GlobalCoverage& board);
  static void install_root(std::shared_ptr<RunContext> root);
  static std::shared_ptr<RunContext> current();
  static std::shared_ptr<RunContext> current_owned();
  static std::shared_ptr<RunContext> create_from_current();
  // Runs `fn` with `ctx` current, putting the previous occupant back afterwards.
  template <class F>
  static auto run(std::shared_ptr<RunContext> ctx, F&& fn) {
    struct Restore {
      std::shared_ptr<RunContext> prev;
      ~Restore() { swap_current(std::move(prev)); }
    } restore{swap_current(std::move(ctx))};
    return std::forward<F>(fn)();
  }
  // The trace of the code running on this thread; null while the thread's slots die.
  static std::shared_ptr<tracer::TraceContext> resolve_current_trace();
  // The task of the code running on this thread, as `current()` would give it, without
  // creating or installing a run context: none unless the process switchboard has coverage
  // installed. Safe on any thread, also while the thread exits (the file hooks call it).
  static std::shared_ptr<TaskContext> read_current_task();
  // Empties the calling thread's slots (tests; a thread does it at exit).
  static void clear_thread_slots();

  // ---- the record ----
  const std::shared_ptr<tracer::TraceContext>& trace() const override { return trace_; }
  std::shared_ptr<live::CoverageContext> coverage() const override;
  std::atomic<uint8_t>* task_flags() const override;
  std::shared_ptr<TaskContext> task_ctx() const;
  void set_task(std::shared_ptr<TaskContext> task);
  bool is_caller() const;
  bool reports_missing_collector() const override;
  GlobalCoverage& board() const { return board_; }

  // ---- coverage ----
  live::CoverageFrame start_coverage(pgraph::CoverageSpan* span, bool clears_initer,
                                     std::optional<std::string> scope) override;
  void restore_coverage(const live::CoverageFrame& frame) override;
  void share_coverage(const RunContext& other);
  void leave_coverage();
  void set_coverage(std::shared_ptr<live::CoverageContext> scope, pgraph::CodeUnit* initer_unit);
  void set_curr_initer_unit(pgraph::CodeUnit* unit);
  pgraph::DepsCollector* read_current_collector() const override;
  // The collector for code running now; a unit's collector is created under `session_lock`
  // in `arena` when it has none yet.
  static pgraph::DepsCollector* ensure_current_collector(SessionLockable& session_lock,
                                                         graph_serde::StableAlloc& arena);
  static pgraph::DepsCollector* ensure_current_collector(std::recursive_mutex& session_lock,
                                                         graph_serde::StableAlloc& arena);
  std::optional<std::string> read_coverage_scope() const;
  // Runs `action` on the current collector under the coverage lock; false, recording
  // nothing, when there is none.
  static bool write_current_collector(SessionLockable& session_lock, graph_serde::StableAlloc& arena,
                                      const std::function<void(pgraph::DepsCollector&)>& action);
  static bool write_current_collector(std::recursive_mutex& session_lock, graph_serde::StableAlloc& arena,
                                      const std::function<void(pgraph::DepsCollector&)>& action);
  // For a context serving a caller: the key after the root span id of its coverage scope;
  // none while a "py.import" span is open or without a caller.
  std::optional<std::string> find_request_caller_span_key() const;
  // What a child process or remote call receives: the session's part, then (with
  // `with_run_context`) this context's coverage scope and task. Holds `session_lock` while it
  // reads the session and the context.
  tracer::PropagateContext create_propagate_context(std::recursive_mutex& session_lock, const live::Session& session,
                                                    bool with_run_context) const;
  tracer::PropagateContext create_propagate_context(SessionLockable& session_lock, const live::Session& session,
                                                    bool with_run_context) const;
  // The Python object that wraps this context, or null: a non-owning link (the object owns
  // the context). Read and written under the interpreter lock; the object clears it before it
  // lets go of the context, so a context has at most one and never names a freed one.
  ::_object* py_object() const { return py_object_.load(std::memory_order_relaxed); }
  void set_py_object(::_object* object) { py_object_.store(object, std::memory_order_relaxed); }
  pgraph::CodeUnit* initer_unit() const { return initer_unit_.load(std::memory_order_acquire); }
  pgraph::DepsCollector* own_collector() const { return collector_.load(std::memory_order_acquire); }

 private:
  static std::shared_ptr<RunContext> swap_current(std::shared_ptr<RunContext> next);
  // Steps 2-5 of ensuring the collector, off the probe's fast path.
  [[gnu::noinline]] pgraph::DepsCollector* ensure_collector_slow(SessionLockable& session_lock,
                                                                 graph_serde::StableAlloc& arena);
  // Steps 1-3 of reading the collector, on this context alone.
  pgraph::DepsCollector* own_read() const;
  std::optional<std::string> own_scope() const;
  // create_propagate_context with the session lock held.
  tracer::PropagateContext propagate_locked(const live::Session& session, bool with_run_context) const;

  GlobalCoverage& board_;
  const std::shared_ptr<tracer::TraceContext> trace_;
  mutable std::mutex slot_mu_;  // guards scope_ and task_
  std::shared_ptr<live::CoverageContext> scope_;
  // What scope_ holds, for the probe path: read without a reference by code holding the
  // interpreter lock, under which every swap of scope_ runs, so it cannot be released there.
  std::atomic<CoverageContext*> scope_ptr_{nullptr};
  std::shared_ptr<TaskContext> task_;
  std::atomic<pgraph::DepsCollector*> collector_{nullptr};
  std::atomic<pgraph::CodeUnit*> initer_unit_{nullptr};
  std::atomic<::_object*> py_object_{nullptr};
};

}  // namespace vorn::run
