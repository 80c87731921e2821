/*
 * Adapts the tracer to the two hooks the scheduler takes: a termination check and a function run
 * with the job's result. Termination queries pass through a small wrapper that shares ownership of
 * the crash handler, while closing the trace needs no handler at all.
 */
#include "scheduler/tracer_seams.h"

#include <string>
#include <utility>

#include "tracer/crash_handler.h"
#include "tracer/trace_context.h"

namespace vorn::scheduler {
namespace {

class CrashTermination final : public TerminationCheck {
 public:
  explicit CrashTermination(std::shared_ptr<tracer::CrashHandler> h) : handler_(std::move(h)) {}
  // The handler logs the first positive answer, hence not const on its side.
  bool check_is_terminated() const override { return handler_->check_is_terminated(); }
  // The signal queries are static on the handler, so their answer does not depend on which handler
  // this object holds.
  std::optional<int> received_signal() const override { return tracer::CrashHandler::received_signal(); }
  std::optional<std::string> received_signal_name() const override {
    const auto name = tracer::CrashHandler::received_signal_name();
    return name ? std::optional<std::string>(*name) : std::nullopt;
  }

 private:
  std::shared_ptr<tracer::CrashHandler> handler_;
};

}  // namespace

std::shared_ptr<const TerminationCheck> crash_termination(std::shared_ptr<tracer::CrashHandler> handler) {
  return std::make_shared<CrashTermination>(std::move(handler));
}

SchedulerSeams tracer_seams(std::shared_ptr<tracer::CrashHandler> handler) {
  SchedulerSeams s;
  s.crash = crash_termination(std::move(handler));
  // Captures nothing, so the hook stays callable whatever becomes of the handler.
  s.close_trace = [](uint8_t result) { tracer::close_trace_context(result); };
  return s;
}

}  // namespace vorn::scheduler
