/*
 * Serves a worker's requests on three pieces of process state: the live session, reached through
 * `session_` under its lock, the tracer singleton, and the memory readings. `settings` comes
 * first, as it stores the console level that `rebase` applies and turns on the graph's delta
 * recording that `take_delta` draws on. Each delta is written through the one serializer `ser_`,
 * so messages form a stream whose order matters. Spans opened here stay in `open_` until they are
 * finished or their context or session is closed.
 */
#include "run/worker/worker_process.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/msg_codec.h"
#include "infra/resource_monitor.h"
#include "live/session.h"
#include "py_source/py_session.h"
#include "run/coverage_msg.h"
#include "run/coverage_stats.h"
#include "run/global_coverage.h"
#include "run/vassal_protocol.h"
#include "tracer/tracer.h"

namespace vorn::run {

namespace {

// The bytes of coverage a message carries (the baseline and the delta together).
uint64_t payload_size(const CoverageMsg& m) {
  // Only the serialized graph parts count, not the snapshots sent beside them: a 100-byte graph
  // with a 20-byte delta gives 120. A message of another kind counts as 0.
  if (const auto* b = std::get_if<cov::BaselineAndDelta>(&m)) return b->graph.size() + b->delta.size();
  if (const auto* d = std::get_if<cov::Delta>(&m)) return d->delta.size();
  if (const auto* d = std::get_if<cov::ForkedDelta>(&m)) return d->delta.size();
  if (const auto* f = std::get_if<cov::FatCollector>(&m)) return f->collector.size();
  return 0;
}

}  // namespace

// The lambda keeps a reference to `session`, not a copy. The guard lives until `fn` returns, so
// `fn` must not keep the `live::Session&` for later use.
SessionAccess py_session_access(const py_source::PySessionRef& session) {
  return [&session](const std::function<void(live::Session&)>& fn) {
    auto guard = session.lock();
    fn(guard->session());
  };
}

WorkerSettings worker_settings(const live::RunConfig& run, WorkerProcessFacts facts, bool trace_items) {
  WorkerSettings s;
  s.threaded = facts.threaded;
  s.workers_per_node = facts.workers_per_node;
  s.timeout_grace = run.duration_a;
  s.min_uptime_for_voluntary_restart = run.duration_c;
  s.max_worker_mem_mb = run.max_worker_mem_mb;
  s.trace_items = trace_items;
  return s;
}

SessionWorkerProcess::SessionWorkerProcess(SessionAccess session, WorkerProcessFacts facts, infra::SysRoots roots)
    : session_(std::move(session)), facts_(facts), roots_(std::move(roots)) {}

SessionWorkerProcess::~SessionWorkerProcess() = default;

WorkerSettings SessionWorkerProcess::settings() {
  WorkerSettings out;
  session_([&](live::Session& s) {
    // A session without a config falls back to the defaults of `RunConfig`. The settings are
    // copied, so nothing in `out` refers to the session once its lock is released.
    const live::RunConfig run = s.config ? s.config->run : live::RunConfig{};
    // The worker's console is the run's (a test's output is pytest's to capture): the run's level.
    console_level_ = run.tracer.console_level;
    out = worker_settings(run, facts_, s.trace_worker_items);
    // Everything the graph gains from now on can be sent as deltas.
    s.pgraph.enable_delta();
  });
  return out;
}

void SessionWorkerProcess::rebase(const std::string& name) {
  tracer::Tracer& t = tracer::Tracer::instance();
  t.set_console_level(console_level_);
  t.update_base_snapshot();
  log::debug(kLogTarget, "Worker {}: memory growth is measured from here", name);
}

// A null `s.coverage` needs no check of its own, since `dynamic_cast` on a null pointer gives
// null, as it does for a coverage object of another type.
CoverageStats* coverage_stats_of(const live::Session& s) {
  const auto* global = dynamic_cast<const GlobalCoverage*>(s.coverage);
  return global != nullptr ? global->stats() : nullptr;
}

void with_coverage_lock(live::Session& s, const std::function<void(CoverageStats*)>& fn) {
  // Declared before the timer, so the lock outlives it on every way out. The timer starts once the
  // lock is held, which leaves the wait for it uncounted.
  std::unique_lock<std::mutex> cov_lock;
  if (s.coverage != nullptr) cov_lock = s.coverage->lock_coverage();
  CoverageStats* stats = coverage_stats_of(s);
  std::optional<FlushLockTimer> held;
  if (stats != nullptr) held.emplace(*stats);
  fn(stats);
  if (held) held->finish();
}

WorkerProcess::Delta SessionWorkerProcess::take_delta(bool with_base) {
  Delta out;
  session_([&](live::Session& s) {
    std::optional<CoverageMsg> msg;
    with_coverage_lock(s, [&](CoverageStats* stats) {
      // Three cases: a base wanted after `continue_stream` gives a forked delta against the state
      // handed on, a base wanted otherwise gives the whole graph with its delta, and no base gives
      // the delta alone. The graph is read and `ser_` advanced under the coverage lock.
      msg = with_base && fork_base_ ? run::take_forked_delta(s.pgraph, ser_, *fork_base_)
                                    : run::take_delta(s.pgraph, ser_, with_base);
      if (stats == nullptr) return;
      CoverageStats::add(stats->flushes);
      CoverageStats::add(stats->flushes_sent);
      CoverageStats::add(stats->bytes_sent, payload_size(*msg));
    });
    // Encoding works on the finished message, so it waits until the coverage lock is released and
    // other threads can record again. The session lock is still held.
    out.coverage = encode_msg(*msg);
    if (CoverageStats* stats = coverage_stats_of(s)) out.stats_report = encode_msg(stats->create_report("test workers"));
  });
  return out;
}

void SessionWorkerProcess::continue_stream(graph_serde::SerializeSession ser) {
  ser_ = std::move(ser);
  // Taken from `ser_` after the move, because `ser` no longer holds the stream's state by then.
  fork_base_ = ser_.take_state_snapshot();
}

int64_t SessionWorkerProcess::private_mem_growth_kib() {
  const infra::ResourceSnapshot snap = tracer::Tracer::instance().monitor().snapshot(true);
  return tracer::calc_base_delta(snap).private_mem;
}

uint64_t SessionWorkerProcess::cgroup_memory_bytes() { return infra::read_cgroup_memory_current(roots_); }

uint64_t SessionWorkerProcess::own_rss_kib() {
  const int32_t kb = tracer::Tracer::instance().monitor().snapshot(true).rss_kb;
  // A negative reading becomes 0; the cast alone would turn -1 into a huge unsigned number.
  return kb > 0 ? static_cast<uint64_t>(kb) : 0;
}

void SessionWorkerProcess::kick_watchdog(std::optional<std::chrono::nanoseconds> timeout) {
  tracer::Tracer::instance().sender().kick(timeout);
}

void SessionWorkerProcess::stop_tracer_threads() { tracer::Tracer::instance().stop_threads(); }

void SessionWorkerProcess::start_tracer_threads() {
  tracer::Tracer& t = tracer::Tracer::instance();
  t.start_threads();
  t.start_pty_logger();
}

void SessionWorkerProcess::close_trace(uint8_t result) {
  tracer::close_trace_context(result);
  open_.clear();  // closed with the context
}

void SessionWorkerProcess::close_session(uint8_t result) {
  session_([&](live::Session& s) { s.close(result); });
  open_.clear();
}

void SessionWorkerProcess::ship_span(const db::Span& span) { tracer::Tracer::instance().sender().send_span(span); }

void SessionWorkerProcess::open_span(const db::Span& span) {
  open_.insert_or_assign(span.id, tracer::enter_span(span));
}

db::Span SessionWorkerProcess::finish_span(db::Span span) {
  // An id not in `open_` was never opened here or was dropped by a close, so its row is sent as
  // given. For a known id the reference is taken out of the map first, so a second finish of the
  // same id goes the unknown way.
  auto it = open_.find(span.id);
  if (it == open_.end()) {
    ship_span(span);
    return span;
  }
  tracer::SpanRef ref = std::move(it->second);
  open_.erase(it);
  if (std::optional<tracer::SpanFrame> frame = ref.finish(span.result, span.attribs)) return std::move(frame->span);
  // Finished already (the context was closed, or this is a child of the process that opened
  // it): the row as the worker has it.
  return span;
}

// `_exit` ends the process without running exit handlers or static destructors and without
// flushing stdio buffers.
void SessionWorkerProcess::exit_process(int status) { ::_exit(status); }

}  // namespace vorn::run
