// The test work that code is doing for one worker: which worker, which test (span id and
// markers), the test's phase flags, the guard markers checked, the isolation violations seen.
// Shared by reference count between run contexts, the switchboard and the file interposition.
//
// Also the task-context value carried in the run-context baggage member "vorn.run_context":
// "{worker}.{is_main}.{flags}.{span id or empty}" then ".{marker}" per marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "live/run_context.h"

namespace vorn::run {

inline constexpr std::string_view kRunContextBaggageKey = "vorn.run_context";

class TaskContext final : public live::TaskState {
 public:
  using Markers = std::vector<std::string>;

  // Kept violations; later ones are only counted, so a test writing unruled files in a loop
  // cannot grow the list without bound.
  static constexpr size_t kMaxViolations = 1000;

  static std::shared_ptr<TaskContext> create(int32_t worker_num, bool is_main, std::optional<uint64_t> span_id,
                                             Markers markers, uint8_t flags);
  TaskContext(int32_t worker_num, bool is_main, uint64_t span_id, Markers markers, uint8_t flags);
  ~TaskContext() override;
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  int32_t worker_num() const { return worker_num_; }
  bool is_main() const { return is_main_; }

  void set_test(uint64_t span_id, Markers markers);
  std::optional<uint64_t> span_id() const;
  uint8_t flags() const { return flags_.load(std::memory_order_acquire); }
  std::atomic<uint8_t>& flags_word() { return flags_; }
  // Replaces bits 0-1, keeps the others.
  void set_phase(uint8_t phase);

  // The whole current list; it stays valid while this context lives.
  const Markers& markers() const { return *markers_.load(std::memory_order_acquire); }
  // Inline: guards and every intercepted file access ask.
  bool has_mark(std::string_view name) const {
    for (const std::string& m : markers()) {
      if (m == name) return true;
    }
    return false;
  }
  std::optional<std::string> satisfying_mark(std::string_view name) const;
  void consume_mark(std::string name);
  void warn_unconsumed_marks(std::string_view test_name) const;

  void record_violation(std::string message);
  std::vector<std::string> drain_violations();
  // Violations recorded beyond the kept ones since the last drain.
  size_t dropped_violations() const;

  std::string format_worker_suffix() const;
  std::string format_baggage_value() const;
  static std::shared_ptr<TaskContext> from_baggage_value(std::string_view text);
  // Part B of the run context inherited through the process environment; none when the
  // member or its part B is missing.
  static std::shared_ptr<TaskContext> from_process_env();

 private:
  const int32_t worker_num_;
  const bool is_main_;
  std::atomic<uint8_t> flags_;
  std::atomic<uint64_t> span_id_;
  // Readers take no lock: a replaced list is kept until the context dies.
  std::atomic<const Markers*> markers_;
  std::mutex retired_mu_;
  std::vector<std::unique_ptr<const Markers>> lists_;  // every list ever published
  mutable std::mutex consumed_mu_;
  std::set<std::string, std::less<>> consumed_;
  mutable std::mutex violations_mu_;
  std::vector<std::string> violations_;
  size_t dropped_violations_ = 0;
};

// "{dir}/jw{worker:02}_{name}": a worker's own copy of a file path.
std::string isolated_path(int32_t worker_num, std::string_view path);
bool is_isolated_copy(std::string_view name);

}  // namespace vorn::run
