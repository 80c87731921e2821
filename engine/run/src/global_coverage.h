// The process-wide coverage switchboard: which collectors are active, which probes each has
// recorded, which probes are switched off, the switch function, the process task, the
// coverage lock and the optional statistics.
//
// A probe reports once per active collector: singular mode (at most one active collector)
// switches a probe off on its first hit; concurrent mode counts, in the probe's counter cell,
// the active collectors that recorded it and switches it off when all have.
//
// Locks: everything but `lock_coverage` and `note_writer_released` runs under the interpreter
// lock (probe callbacks and scope operations); the coverage lock is taken by code recording
// into collectors or reading them whole. A fork holds the coverage lock across fork() so the
// child never inherits it held by a thread it does not have; it is taken before the tracer's
// fork handler takes the root trace context and the log sink (code under the coverage lock
// logs), which `instance()` ensures by creating the tracer before it registers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "pgraph/coverage_hooks.h"
#include "pgraph/deps_collector.h"
#include "run/coverage_stats.h"
#include "run/task_context.h"

namespace vorn::run {

// The address of a probe's counter cell.
using Probe = uintptr_t*;
using SwitchFn = void (*)(Probe probe, bool on);

using ProbeSet = std::unordered_set<Probe, pgraph::AddrFoldHash>;

struct SingularCoverage {
  pgraph::DepsCollector* active = nullptr;
  std::vector<Probe> switched_off;
};

struct ConcurrentCoverage {
  std::vector<Probe> switched_off;
  std::unordered_map<pgraph::DepsCollector*, ProbeSet, pgraph::AddrFoldHash> seen;
};

class RunContext;

class GlobalCoverage final : public pgraph::GlobalCoverage {
 public:
  // The process's one switchboard; its fork handlers are registered on first use.
  static GlobalCoverage& instance();

  GlobalCoverage();
  GlobalCoverage(const GlobalCoverage&) = delete;
  GlobalCoverage& operator=(const GlobalCoverage&) = delete;

  // Starts an empty singular mode; the first switch function installed stays.
  void install_process_coverage(std::shared_ptr<TaskContext> task, bool main_root_callers_only,
                                bool demote_to_singular, SwitchFn switch_fn);
  bool is_installed() const { return switch_fn_ != nullptr; }
  // Whether the process's switchboard (`instance()`) has coverage installed; one atomic read,
  // safe on any thread and without creating the switchboard (the file hooks ask it).
  static bool process_installed() { return process_installed_.load(std::memory_order_acquire); }
  void switch_probe(Probe probe, bool on);

  std::unique_lock<std::mutex> lock_coverage() override { return std::unique_lock(lock_); }
  void add_writer_ref(pgraph::DepsCollector& collector) override;
  void deactivate_collector(pgraph::DepsCollector& collector) override;
  void install_stats(bool enabled) override;
  // In a forked child: fresh statistics; the parent's are forgotten, never freed (a parent
  // thread may have held their lock).
  void renew_stats_in_child();

  // A collector lost its last writer on a path that must not deactivate (a run context
  // released anywhere); the next activation sweeps.
  void note_writer_released() { sweep_pending_.store(true, std::memory_order_release); }

  // True when the hit is new for the collector. A hit for an inactive collector is fatal (but
  // in a forked child that kept none). Singular mode is the probe callback's common case and
  // stays inline.
  bool record_hit(pgraph::DepsCollector& collector, Probe probe) {
    if (auto* s = std::get_if<SingularCoverage>(&mode_)) [[likely]] {
      if (s->active != &collector || switch_fn_ == nullptr) [[unlikely]]
        return stray_hit(collector, probe);
      switch_fn_(probe, false);
      s->switched_off.push_back(probe);
      return true;
    }
    return record_concurrent_hit(collector, probe);
  }
  void record_hit_without_collector(Probe probe);
  void release_probe(Probe probe);
  void reinstrument();
  void record_mem_usage();

  bool is_active(const pgraph::DepsCollector& collector) const;
  size_t active_count() const;
  bool is_concurrent() const { return std::holds_alternative<ConcurrentCoverage>(mode_); }
  const std::vector<Probe>& switched_off() const;

  std::shared_ptr<TaskContext> process_task() const;
  void set_process_task_ctx(std::shared_ptr<TaskContext> task);
  bool main_root_callers_only() const { return main_root_callers_only_; }
  // The main root leaves its scope and a new one over the tracer's root trace becomes the
  // calling thread's root.
  void start_main_root();
  std::shared_ptr<RunContext> main_root() const;
  // Lets go of the main root (a forked child whose thread root is its own); the thread's
  // slots keep what they hold.
  void clear_main_root();
  CoverageStats* stats() const { return stats_.get(); }

  // Which collector the forking thread writes to; the child keeps only that one.
  void set_fork_collector_resolver(std::function<pgraph::DepsCollector*()> resolve);
  // Fork handlers (registered by `instance()`; tests of other instances call them directly).
  void prepare_fork();
  void parent_after_fork();
  void child_after_fork();

 private:
  // A hit that singular mode does not expect: fatal, but in a forked child that kept no
  // collector, whose thread's collectors were the parent's (the probe goes off, unrecorded).
  bool stray_hit(pgraph::DepsCollector& collector, Probe probe);
  [[noreturn]] static void singular_hit_fault(bool was_active);
  bool record_concurrent_hit(pgraph::DepsCollector& collector, Probe probe);
  void switch_on_all(std::vector<Probe>& list);
  void sweep();

  std::variant<SingularCoverage, ConcurrentCoverage> mode_;
  SwitchFn switch_fn_ = nullptr;
  mutable std::mutex task_mu_;
  std::shared_ptr<TaskContext> process_task_;
  std::shared_ptr<RunContext> main_root_;
  std::unique_ptr<CoverageStats> stats_;
  std::atomic<uint64_t> mem_calls_{0};
  bool main_root_callers_only_ = false;
  bool demote_to_singular_ = true;
  std::mutex lock_;
  std::atomic<bool> sweep_pending_{false};
  std::function<pgraph::DepsCollector*()> fork_resolver_;
  static inline std::atomic<bool> process_installed_{false};
  pgraph::DepsCollector* forking_collector_ = nullptr;
  bool forked_without_collector_ = false;  // this process is a forked child that kept none
};

}  // namespace vorn::run
