// The forker of the extension module without an interpreter: fork(2), the death signal,
// then the child's set-up steps that need no interpreter; threads are named std::threads.
// Stands in for the extension module's forker until it lands.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run/session.h"

namespace vorn::run::testing {

// The arguments of one fork call, as the caller gave them.
struct ForkCall {
  std::string process_label;
  std::optional<std::string> worker_name;
  std::string process_kind;
  std::optional<std::string> prev_restart;  // restart_reason_text
  std::optional<std::string> span_type;
  bool reinstrument = false;
};

class ScriptedForker : public IForker {
 public:
  // Runs in the child after the death signal is set, when the label is not empty (the
  // tracer's child set-up goes here once it exists).
  using ChildSetup = std::function<void(const ForkCall&)>;
  explicit ScriptedForker(ChildSetup child_setup = nullptr);
  // Joins the threads it started, unless this is a forked child (they are the parent's).
  ~ScriptedForker() override;

  int32_t fork(std::string process_label, std::optional<std::string> worker_name, std::string process_kind,
               std::optional<db::RestartEvent> prev_restart, std::optional<db::Span> span,
               bool reinstrument) override;
  void run_in_thread(std::string name, std::function<void()> body) override;

  // Joins the threads started so far (in the process that started them).
  void join_threads();
  std::vector<ForkCall> calls() const;
  std::vector<std::string> thread_names() const;

 private:
  ChildSetup child_setup_;
  const pid_t pid_;
  mutable std::mutex mu_;
  std::vector<ForkCall> calls_;
  std::vector<std::string> thread_names_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::run::testing
