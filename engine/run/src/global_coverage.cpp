/*
 * Keeps a probe switched on only while an active collector may still need its hit. Hits enter
 * through record_hit; add_writer_ref activates collectors and arms the switched-off probes again,
 * and deactivate_collector retires them. The mode turns concurrent when a second collector becomes
 * active and, if demotion is enabled, singular again when fewer than two remain. The probes'
 * counter cells are shared state that must agree with the seen sets in concurrent mode.
 * install_process_coverage must supply the switch function before a probe can be switched, and the
 * fork handlers rebuild the state in the child.
 */
#include "run/global_coverage.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/keep_forever.h"
#include "graph_serde/core/deep_stack.h"
#include "run/run_context.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::run {

namespace {

constexpr std::string_view kInactiveHit = "a probe hit an inactive collector";

// Times one collector change when statistics are installed.
class ChangeTimer {
 public:
  explicit ChangeTimer(CoverageStats* stats) : stats_(stats) {
    if (stats_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  void finish(bool promoted, bool demoted) {
    if (stats_ == nullptr) return;
    const auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    CoverageStats::add(stats_->collector_changes);
    if (promoted) CoverageStats::add(stats_->promotions);
    if (demoted) CoverageStats::add(stats_->demotions);
    CoverageStats::add(stats_->collector_change_ns, ns);
    CoverageStats::raise(stats_->collector_change_max_ns, ns);
  }

 private:
  CoverageStats* stats_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

GlobalCoverage& GlobalCoverage::instance() {
  static GlobalCoverage* const g = [] {
    auto* c = new GlobalCoverage();  // lives until exit: probes may fire during teardown
    // Code under the coverage lock logs and reaches the root trace context, and writes coverage
    // messages on the deep stack, so the fork takes the coverage lock first: prepare handlers
    // run in reverse order of registration, hence the pool's and the tracer's are registered
    // before ours.
    graph_serde::init_deep_stack_pool();
    (void)tracer::Tracer::instance();
    pthread_atfork([] { GlobalCoverage::instance().prepare_fork(); },
                   [] { GlobalCoverage::instance().parent_after_fork(); },
                   [] { GlobalCoverage::instance().child_after_fork(); });
    return c;
  }();
  return *g;
}

GlobalCoverage::GlobalCoverage() = default;

void GlobalCoverage::install_process_coverage(std::shared_ptr<TaskContext> task, bool main_root_callers_only,
                                              bool demote_to_singular, SwitchFn switch_fn) {
  main_root_callers_only_ = main_root_callers_only;
  demote_to_singular_ = demote_to_singular;
  mode_ = SingularCoverage{};
  if (switch_fn_ == nullptr) switch_fn_ = switch_fn;
  // The task is set first because start_main_root builds the new root from process_task().
  set_process_task_ctx(std::move(task));
  start_main_root();
  tracer::set_trace_context_resolver(&RunContext::resolve_current_trace);
  // Only the process's own switchboard publishes the flag; the release store pairs with the
  // acquire load in process_installed().
  if (this == &instance()) process_installed_.store(true, std::memory_order_release);
}

void GlobalCoverage::switch_probe(Probe probe, bool on) {
  check(switch_fn_ != nullptr, "the global coverage is installed");
  switch_fn_(probe, on);
}

void GlobalCoverage::switch_on_all(std::vector<Probe>& list) {
  // An empty list returns before the check, so this may be called before a switch function is
  // installed.
  if (list.empty()) return;
  check(switch_fn_ != nullptr, "the global coverage is installed");
  const SwitchFn fn = switch_fn_;
  for (Probe p : list) fn(p, true);
  if (stats_) CoverageStats::add(stats_->probes_switched_on, list.size());
  list.clear();
}

void GlobalCoverage::sweep() {
  // The active collectors are copied out first, because deactivate_collector erases from the seen
  // map and may replace the mode, which would break a loop over the map itself.
  std::vector<pgraph::DepsCollector*> active;
  if (auto* s = std::get_if<SingularCoverage>(&mode_)) {
    if (s->active != nullptr) active.push_back(s->active);
  } else {
    for (const auto& [c, set] : std::get<ConcurrentCoverage>(mode_).seen) active.push_back(c);
  }
  for (pgraph::DepsCollector* c : active) {
    if (!c->has_writer_refs()) deactivate_collector(*c);
  }
}

void GlobalCoverage::add_writer_ref(pgraph::DepsCollector& collector) {
  // The exchange consumes the request, and a release noted later asks for another sweep. Sweeping
  // before the reference is added lets a collector that had lost its writers be retired and then
  // activated afresh.
  if (sweep_pending_.exchange(false, std::memory_order_acq_rel)) sweep();
  if (!collector.add_writer_ref()) return;
  if (is_active(collector)) return;
  forked_without_collector_ = false;  // the process records for itself from now on
  ChangeTimer timer(stats_.get());
  bool promoted = false;
  if (auto* s = std::get_if<SingularCoverage>(&mode_); s != nullptr && s->active != nullptr) {
    // A second collector: every probe the first one recorded counts one collector.
    ProbeSet first;
    for (Probe p : s->switched_off) {
      *p = 1;
      first.insert(p);
    }
    ConcurrentCoverage c;
    // The list moves along so that the probes the first collector switched off are armed again
    // below for the second, which has recorded none of them.
    c.switched_off = std::move(s->switched_off);
    c.seen.emplace(s->active, std::move(first));
    mode_ = std::move(c);
    promoted = true;
  }
  if (auto* c = std::get_if<ConcurrentCoverage>(&mode_)) {
    // With A active and probe p recorded, p's cell is 1 when B joins. B's first hit raises it to
    // 2, equal to the number of active collectors, and p goes off again.
    switch_on_all(c->switched_off);
    c->seen.emplace(&collector, ProbeSet{});
  } else {
    auto& s = std::get<SingularCoverage>(mode_);
    // Probes left off by an earlier collector, or by hits without one, must fire again for this
    // one.
    switch_on_all(s.switched_off);
    s.active = &collector;
  }
  timer.finish(promoted, false);
  record_mem_usage();
}

void GlobalCoverage::deactivate_collector(pgraph::DepsCollector& collector) {
  if (!is_active(collector)) return;
  ChangeTimer timer(stats_.get());
  bool demoted = false;
  if (auto* s = std::get_if<SingularCoverage>(&mode_)) {
    s->active = nullptr;  // its probes stay off until the next activation
  } else {
    auto& c = std::get<ConcurrentCoverage>(mode_);
    auto it = c.seen.find(&collector);
    // The cells give back this collector's share before its set is destroyed; afterwards nothing
    // would tell which cells to lower.
    for (Probe p : it->second) --*p;
    c.seen.erase(it);
    if (c.seen.size() < 2 && demote_to_singular_) {
      // Everything is armed, then the survivor's recorded probes are switched off with their cells
      // at 0. The new list thus holds exactly that survivor's set, and probes it has not seen stay
      // on.
      switch_on_all(c.switched_off);
      SingularCoverage single;
      if (!c.seen.empty()) {
        auto& [last, set] = *c.seen.begin();
        single.active = last;
        for (Probe p : set) {
          *p = 0;
          switch_probe(p, false);
          single.switched_off.push_back(p);
        }
        if (stats_) CoverageStats::add(stats_->probes_switched_off, set.size());
      }
      // This destroys the concurrent state, so references into it must not be used after this
      // point.
      mode_ = std::move(single);
      demoted = true;
    }
  }
  timer.finish(false, demoted);
}

void GlobalCoverage::install_stats(bool enabled) {
  stats_ = enabled ? std::make_unique<CoverageStats>() : nullptr;
}

void GlobalCoverage::renew_stats_in_child() {
  keep_forever_ptr(stats_.release());
  stats_ = std::make_unique<CoverageStats>();
}

bool GlobalCoverage::stray_hit(pgraph::DepsCollector& collector, Probe probe) {
  auto& s = std::get<SingularCoverage>(mode_);
  // Test code that forked runs on in the child (a pool's fork, a fork before exec) with the
  // collectors of the test that forked, which the child does not keep: what it runs there is
  // the test's process start, not a record of this process.
  if (forked_without_collector_ && s.active == nullptr && switch_fn_ != nullptr) {
    record_hit_without_collector(probe);
    // False tells the caller that nothing new was recorded; the probe stays off until the lists
    // are next armed.
    return false;
  }
  // record_hit comes here for an inactive collector or for a missing switch function; the flag
  // tells the two apart and selects the message.
  singular_hit_fault(s.active == &collector);
}

void GlobalCoverage::singular_hit_fault(bool was_active) {
  fatal(was_active ? std::string_view("the global coverage is installed") : kInactiveHit);
}

bool GlobalCoverage::record_concurrent_hit(pgraph::DepsCollector& collector, Probe probe) {
  auto& c = std::get<ConcurrentCoverage>(mode_);
  auto it = c.seen.find(&collector);
  check(it != c.seen.end(), kInactiveHit);
  // Only the first hit of a collector may raise the cell, or one collector could stand for two.
  const bool fresh = it->second.insert(probe).second;
  if (fresh) ++*probe;
  // Tested for repeated hits too. If A and B of three collectors recorded the probe and C leaves,
  // the cell is 2 of 2 while the probe is still on; its next hit switches it off.
  if (*probe == c.seen.size()) {
    switch_probe(probe, false);
    c.switched_off.push_back(probe);
  }
  return fresh;
}

void GlobalCoverage::record_hit_without_collector(Probe probe) {
  // While a collector is active the probe must stay on, since that collector may not have recorded
  // it yet.
  if (active_count() != 0) return;
  switch_probe(probe, false);
  std::visit([&](auto& m) { m.switched_off.push_back(probe); }, mode_);
}

// Removes the address from the switched-off list and from the seen sets, so that no later arming,
// demotion or fork reset touches the cell through them.
void GlobalCoverage::release_probe(Probe probe) {
  std::visit([&](auto& m) { std::erase(m.switched_off, probe); }, mode_);
  if (auto* c = std::get_if<ConcurrentCoverage>(&mode_)) {
    for (auto& [collector, set] : c->seen) set.erase(probe);
  }
}

void GlobalCoverage::reinstrument() {
  // Sampled before the list is emptied, because in singular mode its size is the entry count.
  record_mem_usage();
  // Seen sets and cells are kept: in concurrent mode a probe that fires again for the same
  // collector is not new, whereas singular mode reports it as new.
  std::visit([&](auto& m) { switch_on_all(m.switched_off); }, mode_);
}

void GlobalCoverage::record_mem_usage() {
  if (!stats_) return;
  // Samples the first call and then one in 64, as the concurrent branch walks every seen set.
  if (mem_calls_.fetch_add(1, std::memory_order_relaxed) % 64 != 0) return;
  uint64_t collectors = 0, entries = 0, bytes = 0;
  if (auto* s = std::get_if<SingularCoverage>(&mode_)) {
    collectors = s->active != nullptr ? 1 : 0;
    entries = s->switched_off.size();
    // An estimate from capacities and bucket counts, not a measured allocation.
    bytes = 8 * s->switched_off.capacity();
  } else {
    const auto& c = std::get<ConcurrentCoverage>(mode_);
    collectors = c.seen.size();
    for (const auto& [collector, set] : c.seen) {
      entries += set.size();
      bytes += 8 * set.bucket_count();
    }
    bytes += 48 * c.seen.bucket_count() + 8 * c.switched_off.capacity();
  }
  CoverageStats::raise(stats_->peak_collectors, collectors);
  CoverageStats::raise(stats_->peak_seen_entries, entries);
  CoverageStats::raise(stats_->peak_bytes, bytes);
}

bool GlobalCoverage::is_active(const pgraph::DepsCollector& collector) const {
  if (const auto* s = std::get_if<SingularCoverage>(&mode_)) return s->active == &collector;
  return std::get<ConcurrentCoverage>(mode_).seen.contains(const_cast<pgraph::DepsCollector*>(&collector));
}

size_t GlobalCoverage::active_count() const {
  if (const auto* s = std::get_if<SingularCoverage>(&mode_)) return s->active != nullptr ? 1 : 0;
  return std::get<ConcurrentCoverage>(mode_).seen.size();
}

const std::vector<Probe>& GlobalCoverage::switched_off() const {
  return std::visit([](const auto& m) -> const std::vector<Probe>& { return m.switched_off; }, mode_);
}

std::shared_ptr<TaskContext> GlobalCoverage::process_task() const {
  std::lock_guard lock(task_mu_);
  return process_task_;
}

void GlobalCoverage::set_process_task_ctx(std::shared_ptr<TaskContext> task) {
  // main_root() locks task_mu_ itself, and the mutex is not recursive, so it must be called before
  // the guard below.
  std::shared_ptr<RunContext> main = main_root();
  if (main) main->set_task(task);
  std::lock_guard lock(task_mu_);
  process_task_ = std::move(task);
}

std::shared_ptr<RunContext> GlobalCoverage::main_root() const {
  std::lock_guard lock(task_mu_);
  return main_root_;
}

void GlobalCoverage::clear_main_root() {
  // Declared outside the block so that, if this is the last reference, the context is destroyed
  // after task_mu_ is released.
  std::shared_ptr<RunContext> old;
  {
    std::lock_guard lock(task_mu_);
    old = std::move(main_root_);
  }
}

void GlobalCoverage::start_main_root() {
  // The old root gives up its coverage before the new one is built and installed.
  if (std::shared_ptr<RunContext> old = main_root()) old->set_coverage(nullptr, nullptr);
  auto root = std::make_shared<RunContext>(*this, tracer::Tracer::instance().root_context(), process_task());
  std::shared_ptr<RunContext> old;
  {
    std::lock_guard lock(task_mu_);
    old = std::exchange(main_root_, root);
  }
  RunContext::install_root(std::move(root));
}

void GlobalCoverage::set_fork_collector_resolver(std::function<pgraph::DepsCollector*()> resolve) {
  fork_resolver_ = std::move(resolve);
}

void GlobalCoverage::prepare_fork() {
  // Resolved before the lock is taken, so a resolver that needs the coverage lock itself cannot
  // deadlock.
  forking_collector_ = fork_resolver_ ? fork_resolver_() : nullptr;
  lock_.lock();
}

void GlobalCoverage::parent_after_fork() { lock_.unlock(); }

// The child has only the forking thread: collectors of the other threads would stay active
// for ever and, in concurrent mode, keep every probe they never saw switched on. Start over
// in singular mode with the forking thread's collector, every probe armed again.
void GlobalCoverage::child_after_fork() {
  // The surviving thread is the one that locked in prepare_fork, so it may unlock here.
  lock_.unlock();
  if (switch_fn_ == nullptr) return;
  // Must be decided before the mode is replaced, since is_active reads it.
  pgraph::DepsCollector* keep = forking_collector_ != nullptr && is_active(*forking_collector_)
                                    ? forking_collector_
                                    : nullptr;
  if (auto* c = std::get_if<ConcurrentCoverage>(&mode_)) {
    for (auto& [collector, set] : c->seen) {
      // The seen sets are the only record of which cells are not zero, so the cells are cleared
      // before the sets go.
      for (Probe p : set) *p = 0;
    }
  }
  std::visit([&](auto& m) { switch_on_all(m.switched_off); }, mode_);
  SingularCoverage s;
  s.active = keep;
  mode_ = std::move(s);
  // Lets stray_hit tolerate hits from inherited collectors until add_writer_ref activates one in
  // this process.
  forked_without_collector_ = keep == nullptr;
}

}  // namespace vorn::run
