/*
 * Gives each thread a current execution context and finds through it the trace, task, coverage
 * scope and dependency collector that the running code reports to. A collector is looked up in the
 * context's live scope, then in its own collector word and initer unit, and after that in the
 * board's main root. Thread slots change only under `SlotUse`, and a context's scope and task only
 * under `slot_mu_`; what gets displaced is released after the guard ends. `start_coverage` returns
 * a frame, and `restore_coverage` takes such frames back in reverse order.
 */
#include "run/run_context.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "run/global_coverage.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::run {

namespace {

constexpr std::string_view kRunContextLog = "vorn_run";

// The thread's two slots. Their destructor runs at thread exit, after which nothing may
// reach them (or log through the tracer's thread-locals on their behalf).
struct Slots {
  // Fallback for an empty `current`. It stays null on a thread that merely borrows the main root,
  // which is how `current_owned` recognises borrowing.
  std::shared_ptr<RunContext> root;
  std::shared_ptr<RunContext> current;
  bool busy = false;  // a slot is being replaced
  bool dying = false;
  ~Slots();
};

thread_local Slots t_slots;
// What t_slots.current holds, for the probe path: a plain thread-local needs no
// initialisation check. It only ever names a context that the slot holds.
thread_local RunContext* t_current = nullptr;

// Both slots are emptied into locals first, so a context destroyed here finds no slot still naming
// it. `dying` is set before that, as the context's destructor tests it before logging and
// `resolve_current_trace` answers null on it.
Slots::~Slots() {
  dying = true;
  t_current = nullptr;
  std::shared_ptr<RunContext> c = std::move(current);
  std::shared_ptr<RunContext> r = std::move(root);
}

// Replaces the current slot (under SlotUse); the previous occupant is returned, to be
// released outside the slots.
std::shared_ptr<RunContext> exchange_current(std::shared_ptr<RunContext> next) {
  std::shared_ptr<RunContext> prev = std::exchange(t_slots.current, std::move(next));
  // Has to follow every change of the slot: `current_ptr` trusts this word without looking at the
  // slot.
  t_current = t_slots.current.get();
  return prev;
}

// The thread's current context without taking a reference: the slot keeps it alive while this
// thread runs, and only this thread replaces it.
RunContext* current_ptr() {
  if (RunContext* c = t_current) [[likely]]
    return c;
  (void)RunContext::current();  // fills the slot
  // Non-null by now, since each path through `current()` leaves the slot filled. The reference it
  // returned is already dropped; the slot's own keeps the context alive.
  return t_current;
}
// Set once the thread has touched its slots: until then `read_current_task` must not touch
// them (the first touch registers their destructor, which allocates).
thread_local bool t_slots_touched = false;

// Guards against reading a slot while it is replaced on the same thread.
struct SlotUse {
  // Uses must not nest: calling `current()` or `install_root` inside one would trip the check.
  // Keep the guarded block down to the slot access itself.
  SlotUse() {
    t_slots_touched = true;
    check(!t_slots.busy, "the run context slots are used re-entrantly");
    t_slots.busy = true;
  }
  ~SlotUse() { t_slots.busy = false; }
};

}  // namespace

RunContext::RunContext(GlobalCoverage& board, std::shared_ptr<tracer::TraceContext> trace,
                       std::shared_ptr<TaskContext> task)
    : board_(board), trace_(std::move(trace)), task_(std::move(task)) {}

// May run on any thread, with or without the interpreter lock: nothing is deactivated here,
// the switchboard's next activation sweeps what lost its last writer.
RunContext::~RunContext() {
  // Moved out under the lock but left and released after it, so neither step runs with `slot_mu_`
  // held.
  std::shared_ptr<live::CoverageContext> scope;
  {
    std::lock_guard lock(slot_mu_);
    scope = std::move(scope_);
    scope_ptr_.store(nullptr, std::memory_order_release);
  }
  CoverageContext::leave(scope.get(), false);
  // A context counts as one writer of the collector in `collector_`. When that was the last
  // writer, the board is only told so; the sweep comes later.
  if (pgraph::DepsCollector* c = collector_.exchange(nullptr); c != nullptr && c->remove_writer_ref())
    board_.note_writer_released();
  // The root trace's frames belong to the process, not to the main root that shows them.
  if (!trace_ || trace_ == tracer::Tracer::instance().root_context()) return;
  // The text is collected under the trace's lock and logged after it is released, because logging
  // may ask for the current trace. Two unfinished frames a:b and c:d give "a:b, c:d".
  std::string open;
  {
    auto lock = trace_->lock();
    for (const tracer::SpanFrame& f : trace_->stack) {
      if (f.finished) continue;
      if (!open.empty()) open += ", ";
      open += fmt::format("{}:{}", f.span.type, f.span.name);
    }
  }
  if (!open.empty() && !t_slots.dying) log::error(kRunContextLog, "RunContext dropped with open spans: {}", open);
}

// ---- slots ----

std::shared_ptr<RunContext> RunContext::create_root(GlobalCoverage& board) {
  // The new trace is a child of the process's root trace with no parent span, made under the root
  // trace's lock. The context gets the process task, so `is_caller` is false for it until another
  // task is set.
  tracer::TraceContextRef root = tracer::Tracer::instance().root_context();
  tracer::TraceContextRef trace;
  {
    auto lock = root->lock();
    trace = tracer::TraceContext::create_child(*root, std::nullopt);
  }
  return std::make_shared<RunContext>(board, std::move(trace), board.process_task());
}

void RunContext::install_root(std::shared_ptr<RunContext> root) {
  std::shared_ptr<RunContext> old_root, old_current;
  {
    SlotUse use;
    // Copied here and moved into the current slot below, so both slots share the one context.
    old_root = std::exchange(t_slots.root, root);
    old_current = exchange_current(std::move(root));
  }
  // Released outside the slots: a release may log, and logging may ask for the current trace.
}

// Tries the current slot, the thread's root, the board's main root and last a new root, and leaves
// its choice in the current slot. The main root goes into that slot alone, whereas a new root
// fills both.
std::shared_ptr<RunContext> RunContext::current() {
  {
    SlotUse use;
    if (t_slots.current) return t_slots.current;
    if (t_slots.root) {
      exchange_current(t_slots.root);
      return t_slots.current;
    }
  }
  // The guard above has ended by now, which matters because `install_root` takes its own.
  GlobalCoverage& board = GlobalCoverage::instance();
  if (auto main = board.main_root()) {
    SlotUse use;
    exchange_current(main);
    return main;
  }
  auto root = create_root(board);
  install_root(root);
  return root;
}

std::shared_ptr<RunContext> RunContext::current_owned() {
  std::shared_ptr<RunContext> c = current();
  // Anything but the main root is returned as it is. The main root is returned too if the thread's
  // root slot is filled; only a borrowed one is replaced by a fresh root over the same board.
  if (c != c->board_.main_root()) return c;
  {
    SlotUse use;
    if (t_slots.root) return c;
  }
  // Only borrowed: spans this thread starts get a trace of its own.
  auto root = create_root(c->board_);
  install_root(root);
  return root;
}

// The previous occupant goes back to `run`, which reinstates it when its function returns or
// throws. It may be null, and then the slot is emptied again.
std::shared_ptr<RunContext> RunContext::swap_current(std::shared_ptr<RunContext> next) {
  SlotUse use;
  return exchange_current(std::move(next));
}

void RunContext::clear_thread_slots() {
  // Declared before the guard, so they are destroyed after it and the contexts are released with
  // the slots free again.
  std::shared_ptr<RunContext> r, c;
  SlotUse use;
  r = std::move(t_slots.root);
  c = exchange_current(nullptr);
}

// The child always takes over the parent's board and task. Scope and parent span are inherited
// together or not at all: only if the parent's live scope has a collector, and the parent serves a
// caller or that collector's span is provisional or anonymous.
std::shared_ptr<RunContext> RunContext::create_from_current() {
  std::shared_ptr<RunContext> parent = current();
  std::shared_ptr<live::CoverageContext> scope = parent->coverage();
  bool inherit = false;
  if (CoverageContext* live_scope = CoverageContext::live(scope.get()); live_scope && live_scope->collector()) {
    const pgraph::CoverageMode mode = live_scope->collector()->span_flags().coverage();
    inherit = parent->is_caller() || mode == pgraph::CoverageMode::Provisional ||
              mode == pgraph::CoverageMode::Anonymous;
  }
  tracer::TraceContextRef trace;
  {
    // One hold of the lock covers both reading the span id and creating the child, so no change
    // made under it can fall in between.
    auto lock = parent->trace_->lock();
    const std::optional<uint64_t> span = inherit ? parent->trace_->read_current_span_id_impl() : std::nullopt;
    trace = tracer::TraceContext::create_child(*parent->trace_, span);
  }
  auto child = std::make_shared<RunContext>(parent->board_, std::move(trace), parent->task_ctx());
  // The null unit means that the parent's initer unit is never passed on, even when its scope is.
  child->set_coverage(inherit ? std::move(scope) : nullptr, nullptr);
  return child;
}

std::shared_ptr<TaskContext> RunContext::read_current_task() {
  if (!GlobalCoverage::process_installed()) return nullptr;
  // `t_slots_touched` must be tested first, because reading the other flags would itself be the
  // first touch. A thread that is exiting or replacing a slot skips its own contexts and gets the
  // board's answer below.
  if (t_slots_touched && !t_slots.dying && !t_slots.busy) {
    if (t_slots.current) return t_slots.current->task_ctx();
    if (t_slots.root) return t_slots.root->task_ctx();
  }
  // What `current()` would install: the main root, else a new root over the process task.
  GlobalCoverage& board = GlobalCoverage::instance();
  if (std::shared_ptr<RunContext> main = board.main_root()) return main->task_ctx();
  return board.process_task();
}

std::shared_ptr<tracer::TraceContext> RunContext::resolve_current_trace() {
  // Null also during a slot change, so a log call made at that moment gets no trace instead of
  // tripping the re-entrancy check.
  if (t_slots.dying || t_slots.busy) return nullptr;
  {
    SlotUse use;
    if (t_slots.current) return t_slots.current->trace_;
  }
  return current()->trace_;
}

// ---- the record ----

std::shared_ptr<live::CoverageContext> RunContext::coverage() const {
  // The copy taken under the lock keeps the scope alive for the caller, even if another thread
  // replaces it right after.
  std::lock_guard lock(slot_mu_);
  return scope_;
}

std::shared_ptr<TaskContext> RunContext::task_ctx() const {
  std::lock_guard lock(slot_mu_);
  return task_;
}

std::atomic<uint8_t>* RunContext::task_flags() const {
  std::shared_ptr<TaskContext> t = task_ctx();
  return t ? &t->flags_word() : nullptr;  // the task outlives the span that asks
}

bool RunContext::is_caller() const {
  std::shared_ptr<TaskContext> t = task_ctx();
  // A null task counts as no caller, just like the process task.
  return t != nullptr && t != board_.process_task();
}

bool RunContext::reports_missing_collector() const {
  // False in one case only: this is the main root, the board limits it to callers, and it is
  // serving none.
  return !(board_.main_root().get() == this && board_.main_root_callers_only() && !is_caller());
}

// ---- coverage ----

void RunContext::set_coverage(std::shared_ptr<live::CoverageContext> scope, pgraph::CodeUnit* initer_unit) {
  // The new scope is entered before the old one is left, so setting a scope over itself does not
  // make this context disappear from it in between.
  CoverageContext::enter(scope.get());
  std::shared_ptr<live::CoverageContext> prev;
  {
    std::lock_guard lock(slot_mu_);
    // Must come before the move below, which empties `scope`.
    scope_ptr_.store(static_cast<CoverageContext*>(scope.get()), std::memory_order_release);
    prev = std::exchange(scope_, std::move(scope));
  }
  CoverageContext::leave(prev.get(), true);
  prev.reset();
  // Comes last because it looks at the scope just installed to decide whether the unit's collector
  // is used.
  set_curr_initer_unit(initer_unit);
}

void RunContext::set_curr_initer_unit(pgraph::CodeUnit* unit) {
  initer_unit_.store(unit, std::memory_order_release);
  pgraph::DepsCollector* next = nullptr;
  const CoverageContext* live_scope = CoverageContext::live(coverage().get());
  // A live scope with a collector takes precedence: the unit is still remembered, but `collector_`
  // becomes null and holds no writer reference.
  if (!(live_scope != nullptr && live_scope->collector() != nullptr) && unit != nullptr && unit->collector)
    next = &**unit->collector;
  pgraph::DepsCollector* prev = collector_.exchange(next, std::memory_order_acq_rel);
  // Same collector, so the reference already held stays. Dropping and adding it again could
  // deactivate the collector if this context were its last writer.
  if (prev == next && prev != nullptr) return;
  if (prev != nullptr && prev->remove_writer_ref()) board_.deactivate_collector(*prev);
  if (next != nullptr) board_.add_writer_ref(*next);
}

// Nests a new scope inside the present one. With initer unit U, a span that does not clear it
// keeps U current; a null span or `clears_initer` sets it to null. The frame records U either way,
// so restoring brings it back.
live::CoverageFrame RunContext::start_coverage(pgraph::CoverageSpan* span, bool clears_initer,
                                               std::optional<std::string> scope) {
  std::shared_ptr<TaskContext> task = task_ctx();
  // Tested on the same task snapshot that goes into the frame, so the two agree even if the task
  // is replaced meanwhile.
  const bool for_caller = task != nullptr && task != board_.process_task();
  auto next = std::make_shared<CoverageContext>(board_, std::move(scope), span, coverage(), clears_initer, for_caller);
  pgraph::CodeUnit* before = initer_unit();
  pgraph::CodeUnit* kept = span != nullptr && !clears_initer ? before : nullptr;
  live::CoverageFrame frame{next, before, task};
  set_coverage(std::move(next), kept);
  return frame;
}

// Goes back to the outer scope of the frame's context, so frames must be undone innermost first.
// With B started in A and C in B, undoing C then B ends at A; undoing B then C would end at B.
void RunContext::restore_coverage(const live::CoverageFrame& frame) {
  set_task(std::static_pointer_cast<TaskContext>(frame.task));
  set_coverage(frame.context->outer(), frame.caller_unit);
}

void RunContext::set_task(std::shared_ptr<TaskContext> task) {
  std::lock_guard lock(slot_mu_);
  // The old task ends up in the parameter, which is destroyed after the lock, so its release runs
  // without `slot_mu_`.
  std::swap(task_, task);
}

// Takes over the scope only, not the task or initer unit. The other context's lock is released
// before this one's is taken, so the two are never held together.
void RunContext::share_coverage(const RunContext& other) { set_coverage(other.coverage(), nullptr); }

void RunContext::leave_coverage() { set_coverage(nullptr, nullptr); }

pgraph::DepsCollector* RunContext::own_read() const {
  if (const CoverageContext* s = CoverageContext::live(coverage().get()); s != nullptr && s->collector() != nullptr)
    return &s->collector()->collector;
  if (pgraph::DepsCollector* c = own_collector()) return c;
  // Reached when the unit got its collector after it was set here, while `collector_` was still
  // null.
  if (pgraph::CodeUnit* u = initer_unit(); u != nullptr && u->collector) return &**u->collector;
  return nullptr;
}

// Purely a lookup: it creates nothing and registers no writer, unlike `ensure_current_collector`.
pgraph::DepsCollector* RunContext::read_current_collector() const {
  if (pgraph::DepsCollector* c = own_read()) return c;
  auto main = board_.main_root();
  if (main && main.get() != this) return main->own_read();
  return nullptr;
}

namespace {
// Lets the overloads that take a plain mutex forward to the `SessionLockable` ones. It only refers
// to the mutex, which must outlive it.
class MutexLockable final : public SessionLockable {
 public:
  explicit MutexLockable(std::recursive_mutex& m) : m_(m) {}
  void lock() override { m_.lock(); }
  void unlock() override { m_.unlock(); }

 private:
  std::recursive_mutex& m_;
};
}  // namespace

pgraph::DepsCollector* RunContext::ensure_current_collector(std::recursive_mutex& session_lock,
                                                            graph_serde::StableAlloc& arena) {
  MutexLockable lock(session_lock);
  return ensure_current_collector(lock, arena);
}

bool RunContext::write_current_collector(std::recursive_mutex& session_lock, graph_serde::StableAlloc& arena,
                                         const std::function<void(pgraph::DepsCollector&)>& action) {
  MutexLockable lock(session_lock);
  return write_current_collector(lock, arena, action);
}

pgraph::DepsCollector* RunContext::ensure_current_collector(SessionLockable& session_lock,
                                                            graph_serde::StableAlloc& arena) {
  // The probe path: a hit inside a live span scope takes no lock and no reference.
  RunContext* ctx = current_ptr();
  if (CoverageContext* s = CoverageContext::live(ctx->scope_ptr_.load(std::memory_order_acquire));
      s != nullptr && s->collector() != nullptr) [[likely]]
    return &s->collector()->collector;
  return ctx->ensure_collector_slow(session_lock, arena);
}

pgraph::DepsCollector* RunContext::ensure_collector_slow(SessionLockable& session_lock,
                                                         graph_serde::StableAlloc& arena) {
  RunContext* ctx = this;
  auto live_collector = [](const RunContext& c) -> pgraph::DepsCollector* {
    const CoverageContext* s = CoverageContext::live(c.coverage().get());
    return s != nullptr && s->collector() != nullptr ? &s->collector()->collector : nullptr;
  };
  RunContext* from = ctx;
  // Keeps the context behind `from` alive until the end of the call.
  std::shared_ptr<RunContext> main;
  // The main root is consulted only if this context has neither a collector nor a unit. A unit
  // without a collector gets one created below instead.
  if (ctx->own_collector() == nullptr && ctx->initer_unit() == nullptr) {
    main = ctx->board_.main_root();
    if (!main) return nullptr;
    if (pgraph::DepsCollector* c = live_collector(*main)) return c;
    from = main.get();
  }
  if (pgraph::DepsCollector* c = from->own_collector()) return c;
  pgraph::CodeUnit* unit = from->initer_unit();
  if (unit == nullptr) return nullptr;
  if (!unit->collector) {
    std::lock_guard lock(session_lock);
    (void)unit->ensure_collector(arena);
  }
  // Stores the collector in `collector_` and registers this context as a writer, so the next call
  // stops at the `own_collector` test.
  from->set_curr_initer_unit(unit);
  return &**unit->collector;
}

// Walks outwards to the nearest scope that has text, following forwards at each step. If the
// innermost has none, the next "a" and the outermost "b", the result is "a".
std::optional<std::string> RunContext::own_scope() const {
  std::shared_ptr<live::CoverageContext> keep = coverage();
  live::CoverageContext* c = live::resolve_forwarded(keep.get());
  while (c != nullptr) {
    if ((c->state() & live::kCoverageMoved) != 0) return std::nullopt;  // moved without a target
    if (const auto& text = static_cast<const CoverageContext*>(c)->scope()) return *text;
    c = live::resolve_forwarded(c->outer().get());
  }
  return std::nullopt;
}

std::optional<std::string> RunContext::read_coverage_scope() const {
  if (auto s = own_scope()) return s;
  auto main = board_.main_root();
  // Also reached when this context's own scope has moved without a target, as `own_scope` returns
  // nothing then.
  if (main && main.get() != this) return main->own_scope();
  return std::nullopt;
}

tracer::PropagateContext RunContext::create_propagate_context(std::recursive_mutex& session_lock,
                                                              const live::Session& session,
                                                              bool with_run_context) const {
  std::lock_guard lock(session_lock);
  return propagate_locked(session, with_run_context);
}

tracer::PropagateContext RunContext::create_propagate_context(SessionLockable& session_lock,
                                                              const live::Session& session,
                                                              bool with_run_context) const {
  std::lock_guard lock(session_lock);
  return propagate_locked(session, with_run_context);
}

tracer::PropagateContext RunContext::propagate_locked(const live::Session& session, bool with_run_context) const {
  tracer::PropagateContext p = session.get_propagate_context();
  if (!with_run_context) return p;
  // May come from the main root, whereas the marking below looks only at this context's own live
  // scope.
  p.coverage_scope = read_coverage_scope();
  std::shared_ptr<live::CoverageContext> scope = coverage();
  if (CoverageContext* live = CoverageContext::live(scope.get())) {
    pgraph::CoverageSpan* span = live->collector();
    if (span != nullptr && span->span_flags().coverage() == pgraph::CoverageMode::Anonymous) {
      span->mark_remote_calls();
      log::trace(kRunContextLog, "Remote calls from anonymous span {}:{} carry coverage scope {}", span->typ, span->name,
                 p.coverage_scope ? fmt::format("Some(\"{}\")", *p.coverage_scope) : std::string("None"));
    }
  }
  // Any non-null task is sent, the process task included.
  if (std::shared_ptr<TaskContext> task = task_ctx()) p.task_context = task->format_baggage_value();
  return p;
}

bool RunContext::write_current_collector(SessionLockable& session_lock, graph_serde::StableAlloc& arena,
                                         const std::function<void(pgraph::DepsCollector&)>& action) {
  if (ensure_current_collector(session_lock, arena) == nullptr) return false;
  std::shared_ptr<RunContext> ctx = current();
  std::unique_lock lock = ctx->board_.lock_coverage();
  // Read again under the coverage lock, because the pointer found above was obtained without it
  // and the collector may have changed or gone since. Hence the second null test.
  pgraph::DepsCollector* c = ctx->read_current_collector();
  if (c == nullptr) return false;
  action(*c);
  return true;
}

std::optional<std::string> RunContext::find_request_caller_span_key() const {
  if (!is_caller()) return std::nullopt;
  if (trace_) {
    tracer::TraceContext::Lock lock(trace_->mu);
    // A matching frame at any depth of the stack is enough, not just the innermost.
    for (const tracer::SpanFrame& f : trace_->stack)
      if (f.span.type == "py.import") return std::nullopt;
  }
  const std::optional<std::string> scope = read_coverage_scope();
  if (!scope) return std::nullopt;
  auto parsed = tracer::parse_coverage_scope(*scope);
  // Scope text that does not parse counts as no key, the same as having no scope.
  if (!parsed) return std::nullopt;
  return std::move(parsed->second);
}

}  // namespace vorn::run
