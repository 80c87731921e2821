// A small model of the run context, its coverage scopes and the coverage switchboard, as the
// live session's span operations see them: scope state bits 31 (moved) and 30 (forwarded),
// the outer chain, writer counts, the task flag byte. The run-context layer runs the same
// span tests on its real implementation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "live/run_context.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_hooks.h"
#include "pgraph/coverage_span.h"

namespace vorn::live::testing {

// Lists a collector in `active` from its first writer reference until its last one goes. The
// methods change that list without taking mu_ themselves, so a caller can hold the lock from
// lock_coverage() across them.
class ModelSwitchboard : public pgraph::GlobalCoverage {
 public:
  std::unique_lock<std::mutex> lock_coverage() override { return std::unique_lock<std::mutex>(mu_); }
  void add_writer_ref(pgraph::DepsCollector& c) override {
    if (c.add_writer_ref()) active.push_back(&c);
  }
  // Erasing an absent collector leaves the list as it is, yet the call still counts, so
  // `deactivations` tells calls and not removals.
  void deactivate_collector(pgraph::DepsCollector& c) override {
    std::erase(active, &c);
    ++deactivations;
  }
  void install_stats(bool enabled) override { stats = enabled; }
  // Drops one writer reference; deactivates on the last.
  void remove_writer_ref(pgraph::DepsCollector& c) {
    if (c.remove_writer_ref()) deactivate_collector(c);
  }
  bool is_locked() {
    if (!mu_.try_lock()) return true;
    mu_.unlock();
    return false;
  }

  bool is_active(const pgraph::DepsCollector& c) const {
    return std::find(active.begin(), active.end(), &c) != active.end();
  }

  std::vector<pgraph::DepsCollector*> active;  // few at a time; no allocation once grown
  size_t deactivations = 0;
  bool stats = false;

 private:
  std::mutex mu_;
};

struct ModelTask : TaskState {
  explicit ModelTask(uint8_t flags) : flags(flags) {}
  std::atomic<uint8_t> flags;
};

// The low bits of state_word count entries into the scope, which holds a single writer reference
// on its collector while that count is above zero. Two enter() calls followed by two leave() calls
// therefore reach the board once each way, at 0 to 1 and at 1 to 0.
class ModelScope : public CoverageContext {
 public:
  ModelScope(ModelSwitchboard& board, std::optional<std::string> scope, pgraph::CoverageSpan* span,
             std::shared_ptr<CoverageContext> outer, bool clears_initer, bool for_caller)
      : board_(board),
        scope(std::move(scope)),
        span(span),
        outer_(std::move(outer)),
        clears_initer(clears_initer),
        for_caller(for_caller) {}

  pgraph::CoverageSpan* collector() const override { return span; }
  const std::shared_ptr<CoverageContext>& outer() const override { return outer_; }
  uint32_t state() const override { return state_word.load(); }
  bool server_or_consumer() const override { return clears_initer; }

  // Hands this scope's entries to the live outer scope if that one has a span and either this
  // scope is for_caller or the target's mode is provisional or anonymous; otherwise the entries
  // are dropped. With 2 entries here and 3 in the target, the target goes to 5 and keeps the
  // reference it has, while this scope's collector loses one.
  void move_writer_refs() override {
    ModelScope* target = static_cast<ModelScope*>(live(outer_.get()));
    if (target != nullptr &&
        !(target->span != nullptr &&
          (for_caller || target->span->span_flags().coverage() == pgraph::CoverageMode::Provisional ||
           target->span->span_flags().coverage() == pgraph::CoverageMode::Anonymous)))
      target = nullptr;
    // A single exchange takes the count and sets the flags, so an entry made just before it is
    // still moved. From here on live() no longer returns this scope.
    const uint32_t old = state_word.exchange(kCoverageMoved | (target ? kCoverageForwarded : 0));
    const uint32_t count = old & ~(kCoverageMoved | kCoverageForwarded);
    if (count == 0) return;
    // fetch_add returns the old count, so only a target that stood at 0 needs a new writer
    // reference.
    if (target != nullptr && target->state_word.fetch_add(count) == 0 && target->span != nullptr)
      board_.add_writer_ref(target->span->collector);
    if (span != nullptr) board_.remove_writer_ref(span->collector);
  }

  // The first scope from `c` whose span has not finished, following forwarded ones.
  static CoverageContext* live(CoverageContext* c) {
    c = resolve_forwarded(c);
    // A moved scope that was not forwarded gives null, and callers then have nothing to enter or
    // leave.
    return c != nullptr && (c->state() & kCoverageMoved) == 0 ? c : nullptr;
  }

  void enter() {
    if (state_word.fetch_add(1) == 0 && span != nullptr) board_.add_writer_ref(span->collector);
  }
  void leave() {
    if (state_word.fetch_sub(1) == 1 && span != nullptr) board_.remove_writer_ref(span->collector);
  }

  ModelSwitchboard& board_;
  std::optional<std::string> scope;
  pgraph::CoverageSpan* span;
  std::shared_ptr<CoverageContext> outer_;
  bool clears_initer;
  bool for_caller;
  std::atomic<uint32_t> state_word{0};
};

class ModelRunContext : public RunContext {
 public:
  ModelRunContext(ModelSwitchboard& board, std::shared_ptr<tracer::TraceContext> trace,
                  std::shared_ptr<ModelTask> task, std::shared_ptr<ModelTask> process_task = nullptr)
      : board_(board), trace_(std::move(trace)), task_(std::move(task)), process_task_(std::move(process_task)) {}

  const std::shared_ptr<tracer::TraceContext>& trace() const override { return trace_; }
  std::shared_ptr<CoverageContext> coverage() const override { return scope_; }
  std::atomic<uint8_t>* task_flags() const override { return task_ ? &task_->flags : nullptr; }

  CoverageFrame start_coverage(pgraph::CoverageSpan* collector, bool server_or_consumer,
                               std::optional<std::string> scope) override {
    if (record_scopes) started.push_back(scope);
    // With no process task given, any task makes the scope one for a caller, because task_ is then
    // compared with null.
    const bool for_caller = task_ != nullptr && task_ != process_task_;
    auto s = std::make_shared<ModelScope>(board_, std::move(scope), collector, scope_, server_or_consumer, for_caller);
    // The frame has to be built before set_coverage() replaces initer_unit, since
    // restore_coverage() puts the saved unit back.
    CoverageFrame frame{s, initer_unit, task_};
    set_coverage(s, collector != nullptr && !server_or_consumer ? initer_unit : nullptr);
    return frame;
  }
  void restore_coverage(const CoverageFrame& frame) override {
    ++restores;
    task_ = std::static_pointer_cast<ModelTask>(frame.task);
    set_coverage(frame.context->outer(), frame.caller_unit);
  }
  // A live scope without a span does not end the search: it falls through to the initer unit's
  // collector and then to own_collector, which may be null.
  pgraph::DepsCollector* read_current_collector() const override {
    if (auto* s = static_cast<ModelScope*>(ModelScope::live(scope_.get())); s != nullptr && s->span != nullptr)
      return &s->span->collector;
    if (initer_unit != nullptr && initer_unit->collector) return &**initer_unit->collector;
    return own_collector;
  }
  bool reports_missing_collector() const override { return reports_missing; }

  // Enters the next scope before leaving the previous one, so a scope that is both goes from 1 to
  // 2 to 1 and its collector stays active. That happens on a restore after a forwarded move, where
  // live() leads from the inner scope to the outer one just entered. A scope moved without
  // forwarding is not left, as its count is already gone.
  void set_coverage(std::shared_ptr<CoverageContext> next, pgraph::CodeUnit* unit) {
    if (auto* s = static_cast<ModelScope*>(ModelScope::live(next.get()))) s->enter();
    std::shared_ptr<CoverageContext> prev = std::exchange(scope_, std::move(next));
    if (auto* s = static_cast<ModelScope*>(ModelScope::live(prev.get()))) s->leave();
    initer_unit = unit;
  }

  pgraph::CodeUnit* initer_unit = nullptr;
  pgraph::DepsCollector* own_collector = nullptr;
  bool reports_missing = true;
  bool record_scopes = true;
  std::vector<std::optional<std::string>> started;  // scope texts of start_coverage calls
  int restores = 0;

 private:
  ModelSwitchboard& board_;
  std::shared_ptr<tracer::TraceContext> trace_;
  std::shared_ptr<ModelTask> task_;
  std::shared_ptr<ModelTask> process_task_;
  std::shared_ptr<CoverageContext> scope_;
};

}  // namespace vorn::live::testing
