#include "run/vassal_process.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "graph_serde/core/graph_serde.h"
#include "live/session.h"
#include "tracer/crash_handler.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::run {

namespace {
constexpr std::string_view kCollectionLabel = "test collection";
}

VassalSettings vassal_settings(const live::RunConfig& run, const VassalProcessFacts& facts) {
  VassalSettings s = facts.base;
  s.threaded = facts.threaded;
  s.num_cores = facts.num_cores;
  s.workers_per_node = std::max<uint64_t>(facts.workers_per_node, 1);
  s.node_index = facts.node_index;
  s.min_uptime_for_voluntary_restart = run.duration_c;
  // A zero duration would make the connection's thread spin; none keeps its own default.
  s.worker_conn_duration = run.duration_b > std::chrono::nanoseconds(0) ? std::optional(run.duration_b) : std::nullopt;
  s.pin_workers = run.cpu_affinity;
  return s;
}

SessionVassalProcess::SessionVassalProcess(SessionAccess session, std::shared_ptr<tracer::CrashHandler> crash_handler,
                                           VassalProcessFacts facts)
    : session_(std::move(session)), crash_handler_(std::move(crash_handler)), facts_(std::move(facts)) {
  vorn::check(crash_handler_ != nullptr, "vassal process without a crash handler");
}

SessionVassalProcess::~SessionVassalProcess() = default;

VassalSettings SessionVassalProcess::settings() {
  VassalSettings out;
  session_([&](live::Session& s) { out = vassal_settings(s.config ? s.config->run : live::RunConfig{}, facts_); });
  return out;
}

void SessionVassalProcess::stop_tracer_threads() {
  // Only around a fork, which starts them again in this process: nothing is written now.
  tracer::Tracer::instance().stop_threads(false);
}

void SessionVassalProcess::start_tracer_threads() {
  tracer::Tracer& t = tracer::Tracer::instance();
  t.start_threads();
  t.start_pty_logger();
}

bool SessionVassalProcess::termination_requested() { return crash_handler_->check_is_terminated(); }

void SessionVassalProcess::install_worker_crash_callback(void (*callback)(int, siginfo_t*, void*)) {
  // A worker ends on SIGTERM and SIGINT once its telemetry is written: the vassal's time-out
  // and termination steps rely on it.
  tracer::CrashHandler::reinstall_after_fork(true, callback);
}

void SessionVassalProcess::handle_signaled(std::string_view who) { crash_handler_->handle_signaled(who); }

std::shared_ptr<WorkerProcess> SessionVassalProcess::worker_process() {
  auto worker = std::make_shared<SessionWorkerProcess>(
      session_, WorkerProcessFacts{facts_.threaded, std::max<uint64_t>(facts_.workers_per_node, 1)},
      facts_.base.cgroup_roots);
  // In the forked child: its copy of the session is its own (the vassal keeps its copy for
  // the next fork). Threads share the vassal's graph and get none.
  if (collected_stream_ && !facts_.threaded) {
    worker->continue_stream(std::move(*collected_stream_));
    collected_stream_.reset();
  }
  return worker;
}

void SessionVassalProcess::close_session() {
  session_([](live::Session& s) { s.close(span_result::kOk); });
}

void SessionVassalProcess::close_trace() {
  tracer::close_trace_context(span_result::kOk);
  tracer::Tracer::instance().stop_threads();
}

void SessionVassalProcess::exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

CollectedGraph SessionVassalProcess::collected_graph() {
  CollectedGraph out;
  session_([&](live::Session& s) {
    with_coverage_lock(s, [&](CoverageStats* stats) {
      auto ser = std::make_shared<graph_serde::SerializeSession>();
      try {
        out.pgraph = graph_serde::to_bytes(s.pgraph.core, *ser);
      } catch (const vorn::Error& e) {
        vorn::fatal(fmt::format("Failed to serialize coverage: {}", e));
      }
      if (facts_.workers_continue_stream && !facts_.threaded) {
        // What changes after this point reaches the master as the forked workers' delta.
        s.pgraph.enable_delta();
        collected_stream_ = std::move(ser);
      }
      if (stats == nullptr) return;
      CoverageStats::add(stats->flushes);
      CoverageStats::add(stats->bytes_sent, out.pgraph.size());
    });
    // The lock's time is in the statistics now.
    if (CoverageStats* stats = coverage_stats_of(s)) {
      out.stats = stats->create_report(std::string(kCollectionLabel));
      out.stats->log();
    }
  });
  return out;
}

void SessionVassalProcess::log_collection_stats() {
  session_([](live::Session& s) {
    if (CoverageStats* stats = coverage_stats_of(s)) stats->create_report(std::string(kCollectionLabel)).log();
  });
}

}  // namespace vorn::run
