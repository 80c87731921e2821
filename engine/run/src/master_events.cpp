// The master session's events: hellos and the clients' ends, finished tests, the vassal's
// collection and the coverage the workers, vassals and applications send.
#include "run/master.h"
#include "run/master_internal.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fmt_util.h"
#include "base/log.h"
#include "base/msg_codec.h"
#include "live/coverage_syncer.h"
#include "live/lang_session.h"
#include "run/app_messages.h"
#include "run/global_coverage.h"
#include "run/worker/worker.h"
#include "scheduler/scheduler.h"
#include "run/notifier.h"
#include "run/test_scheduler.h"

namespace vorn::run {

namespace {

using master_detail::as_row;
using master_detail::kMasterLog;
using pgraph::SpanResult;

// Data from a client that never makes it to a fatal error: the codec's text.
std::string what_of(const std::exception& e) { return e.what(); }

}  // namespace

// ---- one poll

MasterSession::Polled MasterSession::poll_events(bool closing, bool draining, bool no_wait) {
  // The kick comes on each poll, so a master that stops polling for longer than the configured
  // timeout is what the watchdog notices.
  process_->kick_watchdog(settings_.watchdog);
  if (notifier_) notifier_->send_failing(scheduler().job_url);
  // Zero makes the poll return at once. With a 100 ms interval and a planning pass due in 30 ms
  // the wait becomes 30 ms; a wait that is already zero stays zero.
  std::optional<std::chrono::nanoseconds> wait =
      closing || no_wait ? std::chrono::nanoseconds(0) : settings_.poll_interval;
  // A planning pass due sooner than the poll interval must not wait for it.
  if (auto due = test_scheduler_->until_next_pass(); due && wait && *due < *wait) wait = *due;
  // The reply is built inside the poll, from this call's `closing` and `draining`. The matching
  // Hello event is handled only afterwards, in `process_events`, so a new client has no syncer yet
  // while its reply is made.
  auto events = scheduler().poll(wait, [&](const hub::ClientKey& key, std::span<const uint8_t> data) {
    return hello_reply(key, data, closing, draining);
  });
  Polled out;
  // True even when the events are later ignored or fail. `app_coverage` is narrower: some
  // application must have sent a coverage message that is not empty.
  out.had_events = !events.empty();
  out.app_coverage = process_events(events);
  return out;
}

// The shape of the reply depends on the client's kind, and so does the meaning of closing: while
// the master is draining but not closing, applications are already told to close, but workers and
// vassals are not.
std::vector<uint8_t> MasterSession::hello_reply(const hub::ClientKey& key, std::span<const uint8_t> data,
                                                bool closing, bool draining) {
  switch (key.kind) {
    case hub::ClientKey::Kind::Worker:
      return encode_msg(closing);
    case hub::ClientKey::Kind::App: {
      // `module_hashes` reads the session's graph and fails its check when the session lock is not
      // held.
      SessionGuard g(*process_);
      AppHelloReply reply{.closing = closing || draining,
                          .run_config = test_scheduler_->config->run,
                          .job_id = scheduler().job.id,
                          .module_hashes = process_->module_hashes(),
                          .parallel_config = scheduler().parallel,
                          .load_config = load_config_};
      return encode_msg(reply);
    }
    case hub::ClientKey::Kind::Vassal: {
      auto hello = scheduler::SchedHelloData::decode(data);
      auto init = vassal_hello_reply<SessionTypes>(vassal_links_, key.num, hello, scheduler().parallel,
                                                   test_scheduler_->selection->load_plan(),
                                                   test_scheduler_->config->run, closing);
      return encode_msg(init);
    }
  }
  return {};
}

// Each event has its own try block, so one bad message is logged and the rest of the batch still
// counts. Runs nested as well: a vassal's finished task comes back here as a batch of its own.
bool MasterSession::process_events(std::vector<scheduler::SchedulerEvent>& events) {
  bool app_coverage = false;
  for (auto& event : events) {
    try {
      process_event(event, app_coverage);
    } catch (const std::exception& e) {
      log::error(kMasterLog, "Error while processing event: {}; proceeding", e.what());
    }
  }
  // Once per batch, after its last event and even when some of them failed. A nested batch makes
  // its own call before the outer one gets here.
  test_scheduler_->post_events();
  return app_coverage;
}

// `app_coverage` is only ever set to true here, so an empty message later in the batch cannot
// clear what an earlier one reported.
void MasterSession::process_event(scheduler::SchedulerEvent& event, bool& app_coverage) {
  using Kind = hub::ClientKey::Kind;
  if (auto* hello = std::get_if<scheduler::ev::Hello>(&event)) {
    // A vassal gets no syncer: its coverage comes whole inside the collection message, and
    // `hello_reply` has already dealt with its hello.
    if (hello->key.kind == Kind::Vassal) return;
    auto data = scheduler::SchedHelloData::decode(hello->data);
    auto label = fmt::format("{}[tid={}]", data.client_name, data.thread_id);
    {
      SessionGuard g(*process_);
      // Assigning replaces any syncer left under the same key, so a client that says hello again
      // starts a new stream. `lang()` needs the session lock.
      syncers_[hello->key] = live::CoverageSyncer::create(std::move(label), process_->lang());
    }
    if (hello->key.kind == Kind::Worker && pin_workers_) send_worker_affinity(hello->key.num, true);
  } else if (auto* gone = std::get_if<scheduler::ev::ClientGone>(&event)) {
    switch (gone->key.kind) {
      case Kind::Worker: {
        SessionGuard g(*process_);
        syncers_.erase(gone->key);
        break;
      }
      case Kind::App:
        // Unlike a worker, an application may end before it sent a baseline, which needs an extra
        // step before the syncer is erased.
        end_app_syncer(gone->key);
        break;
      case Kind::Vassal:
        vassal_links_.gone(gone->key.num, scheduler().parallel.node_count);
        break;
    }
  } else if (auto* fin = std::get_if<scheduler::ev::TaskFinished>(&event)) {
    process_task_finished(fin->key, fin->msg, fin->duplicate, fin->task);
  } else if (auto* msg = std::get_if<scheduler::ev::Message>(&event)) {
    switch (msg->key.kind) {
      case Kind::Worker:
        process_worker_message(msg->key, msg->data.span());
        break;
      case Kind::App:
        if (process_app_msg(msg->key, msg->data.span())) app_coverage = true;
        break;
      case Kind::Vassal:
        if (process_vassal_message(msg->key.num, msg->data.span())) app_coverage = true;
        break;
    }
  }
}

bool MasterSession::process_vassal_message(uint64_t vassal, std::span<const uint8_t> bytes) {
  const auto& parallel = scheduler().parallel;
  BasicVassal2SchedMsg<SessionTypes> msg;
  try {
    msg = decode_msg<BasicVassal2SchedMsg<SessionTypes>>(bytes);
  } catch (const vorn::Error& e) {
    // The own vassal's collection that does not decode is a failed collection: the wait for
    // it would never end otherwise.
    if (vassal == parallel.node_index && !collect_succeeded_ && !bytes.empty() && bytes[0] == 0) {
      process_collected_tasks(SessionCollectedTestsResult{
          CollectErrors{{fmt::format("Cannot deserialize msg from vassal: {:#}", e)}, {}}});
      return false;
    }
    throw vorn::Error::wrap("Cannot deserialize msg from vassal");
  }
  if (!vassal_message_allowed<SessionTypes>(vassal, msg, parallel)) return false;
  if (auto* collected = std::get_if<BasicCollectedTests<SessionTypes>>(&msg)) {
    process_collected_tasks(std::move(collected->result));
    return false;
  }
  auto& finished = std::get<VassalTaskFinished>(msg);
  std::vector<scheduler::SchedulerEvent> events;
  // The scheduler turns the vassal's report into ordinary events, so a result passed on by a
  // vassal takes the same path as one that came straight from a worker.
  scheduler().handle_finished(finished.worker, std::move(finished.msg), events);
  return process_events(events);
}

// ---- results and worker messages

void MasterSession::process_task_finished(const hub::ClientKey& key, const scheduler::TaskFinishedMsg& msg,
                                          bool repeated, scheduler::Task* task) {
  // The scheduler's own KILLED result for a test whose worker kept going away carries no
  // worker payload: nothing to merge or hand to the plugin, but the test is finished.
  if (msg.payload.empty() && msg.span.result == static_cast<uint8_t>(SpanResult::Killed)) {
    if (repeated || task == nullptr) return;
    // Must come before the notifier and the plugin: both need to know whether the test will run
    // again.
    const bool rescheduled = test_scheduler_->handle_task_finished(msg, *task);
    if (notifier_) notify_task_finished(*notifier_, msg.span, rescheduled);
    // The plugin reports the test as failed: a scheduled test never goes missing.
    if (hooks_ && hooks_->handle_finished(FinishedTest{{}, msg.span, rescheduled})) stop_requested_ = true;
    return;
  }
  WorkerFinishedMsg fin;
  try {
    fin = decode_worker_finished(msg.payload);
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Error deserializing {} finished message: {}", key.pretty(), what_of(e)));
  }
  // A discovery leaves before the coverage merge and is not counted as a finished test; its group
  // goes straight to the test scheduler.
  if (auto* d = std::get_if<wfin::Discovery>(&fin)) {
    test_scheduler_->handle_discovery_finished(std::move(d->group));
    return;
  }
  if (std::holds_alternative<wfin::BatchFinished>(fin)) {
    log::error(kMasterLog, "Unexpected BatchFinished in task finished message");
    return;
  }
  auto& test = std::get<wfin::Test>(fin);
  if (test.stats_report) record_coverage_stats(coverage_stats_, decode_msg<CoverageStatsReport>(*test.stats_report));
  // Merged before the check for repeats, because deltas form a stream: skipping one would leave
  // this side's state behind the sender's, and the next snapshot would look like drift. It also
  // puts the coverage into the graph before the plugin hears of the test.
  process_coverage_msg(key, decode_msg<CoverageMsg>(test.coverage));
  // A repeated result (a vassal's made-up TIMEOUT and then the worker's own, a replay) was
  // counted when it first came: its coverage is merged, nothing else.
  if (repeated || task == nullptr) return;
  const bool rescheduled = test_scheduler_->handle_task_finished(msg, *task);
  if (notifier_) notify_task_finished(*notifier_, msg.span, rescheduled);
  if (hooks_ && hooks_->handle_finished(FinishedTest{test.report_bytes, msg.span, rescheduled})) stop_requested_ = true;
}

// Handles what a worker sends outside a finished task. Only a batch's coverage is expected;
// another type is logged and ignored, without closing the worker.
void MasterSession::process_worker_message(const hub::ClientKey& key, std::span<const uint8_t> bytes) {
  WorkerFinishedMsg fin;
  try {
    fin = decode_worker_finished(bytes);
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Error deserializing worker message from {}: {}", key.pretty(), what_of(e)));
  }
  if (auto* batch = std::get_if<wfin::BatchFinished>(&fin)) {
    process_coverage_msg(key, decode_msg<CoverageMsg>(batch->coverage));
    return;
  }
  log::warn(kMasterLog, "Unexpected worker message type from {}", key.pretty());
}

// Has two exits. A good collection is merged, scheduled and saved; one that breaks on the way is
// turned into `CollectErrors` and falls through to the same ending as a collection that arrived
// with errors.
void MasterSession::process_collected_tasks(SessionCollectedTestsResult result) {
  if (auto own = process_->own_coverage_stats()) {
    std::vector<CoverageStatsReport> one{std::move(*own)};
    log_coverage_stats(true, one);
  } else {
    log_coverage_stats(false, {});
  }
  auto& sched = scheduler();
  timeline_.mark("collection");
  if (auto* msg = std::get_if<SessionCollectedTestsMsg>(&result.value)) {
    if (msg->coverage_stats) record_coverage_stats(coverage_stats_, *msg->coverage_stats);
    std::optional<std::string> failure;
    try {
      SessionGuard g(*process_);
      // The collected tests take their coverage from the stored baselines, which then go
      // (`copy_excluded_coverage`): done before the collection's graph is decoded, the two
      // never sit side by side at the job's peak. Line hits of the baselines land on the
      // probes the collection brings, so with line coverage the graph comes first.
      const bool graph_first = test_scheduler_->config->run.incremental_line_coverage;
      auto take_tests = [&] {
        test_scheduler_->handle_collected(msg->tests, msg->deselected, process_->lang());
        deselected_ = msg->deselected.size();
        collected_ = msg->tests.size();
        drop_unforked_workers(collected_);
      };
      // Without line coverage the order is tests, merge, schedule; with it, merge, tests,
      // schedule. Scheduling comes last either way, as it needs both.
      if (!graph_first) take_tests();
      // Not entered in `syncers_`, since no client owns it: it either becomes `vassal_stream_` or
      // goes away at the end of this block.
      std::shared_ptr<live::CoverageSyncer> merger = live::CoverageSyncer::create("vassal", process_->lang());
      try {
        // The session lock is taken first and the coverage lock second, here and at every other
        // merge in these sources. The reverse order in one place could deadlock two threads.
        auto cov_lock = GlobalCoverage::instance().lock_coverage();
        merger->sync_baseline(msg->pgraph);
      } catch (const vorn::Error&) {
        throw vorn::Error::wrap("deserializing vassal baseline");
      }
      // Swapping with an empty vector gives the memory back now; `clear()` would keep the capacity
      // until the message dies.
      std::vector<uint8_t>().swap(msg->pgraph);
      // Forked workers go on from it; threads share the vassal's graph and send their own.
      if (!settings_.threaded) vassal_stream_ = std::move(merger);
      if (graph_first) take_tests();
      timeline_.mark("analysis");
      test_scheduler_->schedule_collected();
      scheduled_ = scheduler().task_defs.size();
      timeline_.mark("scheduling");
    } catch (const vorn::Error& e) {
      failure = fmt::format("{:#}", e);
      // A collection that failed runs nothing, whatever its tests staged before the failure.
      for (auto& queue : sched.staged) queue.clear();
    }
    if (!failure) {
      // Only now: a collection that could not be merged or scheduled must not look good to
      // the wait, the baseline save or the export.
      collect_succeeded_ = true;
      // An empty list leaves the reports stored earlier as they are.
      if (!msg->collect_reports.empty()) failed_collect_reports_ = std::move(msg->collect_reports);
      sched.save_status();
      return;
    }
    // `msg` points into `result`, so it must not be used after this assignment. The failure text
    // is kept in its own variable for that reason.
    result = SessionCollectedTestsResult{CollectErrors{{std::move(*failure)}, {}}};
  }
  auto& err = std::get<CollectErrors>(result.value);
  // Also undoes an earlier success, so the flag follows the latest collection result.
  collect_succeeded_ = false;
  log_collection_errors(err.errors);
  sched.job.result = as_row(SpanResult::Error);
  sched.job.error = collection_error_text(err.errors);
  sched.load_errors = err.errors;
  failed_collect_reports_ = std::move(err.collect_reports);
  sched.save_status();
}

// Takes a result straight from the caller instead of from a vassal's message; the merge,
// scheduling and failure rules are the same.
void MasterSession::finish_collect(SessionCollectedTestsResult result) { process_collected_tasks(std::move(result)); }

// ---- coverage merge

bool MasterSession::process_app_msg(const hub::ClientKey& key, std::span<const uint8_t> bytes) {
  App2MasterMsg msg;
  try {
    msg = decode_app2master(bytes);
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Error deserializing {} message: {}", key.pretty(), what_of(e)));
  }
  auto& cov = std::get<AppCoverage>(msg);
  if (cov.stats) record_coverage_stats(coverage_stats_, *cov.stats);
  process_coverage_msg(key, cov.coverage);
  // Called after the merge, when `process_coverage_msg` has released its own locks, and for empty
  // coverage too.
  if (hooks_) hooks_->handle_app_coverage(process_->session_ref());
  // Tells that the application sent something, not that it was merged: coverage dropped for want
  // of a syncer still gives true.
  return !std::holds_alternative<cov::Empty>(cov.coverage);
}

// Picks the step of the client's stream that the message stands for. An empty message matches no
// branch and changes nothing.
void MasterSession::process_coverage_msg(const hub::ClientKey& key, const CoverageMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, cov::FatCollector>) {
          auto it = syncers_.find(key);
          if (it == syncers_.end()) {
            log::warn(kMasterLog, "fat collector from {} with no active syncer, dropping", key.pretty());
            return;
          }
          // Decoded before the locks: only the merge needs them.
          auto collector = it->second->decode_fat_collector(m.collector);
          SessionGuard g(*process_);
          auto cov_lock = GlobalCoverage::instance().lock_coverage();
          it->second->add_fat_collector(std::move(collector));
        } else if constexpr (std::is_same_v<T, cov::BaselineAndDelta>) {
          sync_baseline(key, m.graph);
          // `sync_baseline` removes the syncer when the graph does not decode. The delta builds on
          // that baseline, so it is skipped then.
          if (syncers_.contains(key)) sync_delta(key, m.delta, m.snapshot);
        } else if constexpr (std::is_same_v<T, cov::Delta>) {
          sync_delta(key, m.delta, m.snapshot);
        } else if constexpr (std::is_same_v<T, cov::ForkedDelta>) {
          // A forked worker sends no baseline of its own: its syncer first takes over the vassal's
          // stream at `base`, and only then can the delta be read.
          if (continue_vassal_stream(key, m.base)) sync_delta(key, m.delta, m.snapshot);
        }
      },
      msg);
}

void MasterSession::sync_baseline(const hub::ClientKey& key, std::span<const uint8_t> graph) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    log::warn(kMasterLog, "baseline from {} with no active syncer, dropping", key.pretty());
    return;
  }
  auto& syncer = *it->second;
  try {
    SessionGuard g(*process_);
    auto cov_lock = GlobalCoverage::instance().lock_coverage();
    syncer.sync_baseline(graph);
  } catch (const vorn::Error& e) {
    // Both locks were released on leaving the try block. The syncer is still alive here, so its
    // figures are logged before `drop_syncer` destroys it.
    log::error(kMasterLog,
               "baseline deserialization error from {}, msg_bytes={}, des_strings={}, caches=[{}]: {:#}. Dropping "
               "syncer.",
               key.pretty(), graph.size(), syncer.n_strings(), syncer.cache_summary(), e);
    drop_syncer(key);
  }
}

// Applies the delta, then compares this side's state with the snapshot the sender took, so that a
// stream out of step is cut off before later deltas are read wrongly.
void MasterSession::sync_delta(const hub::ClientKey& key, std::span<const uint8_t> delta,
                               std::span<const uint64_t> snapshot) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    log::warn(kMasterLog, "delta from {} with no active syncer, dropping", key.pretty());
    return;
  }
  auto& syncer = *it->second;
  std::optional<std::string> error;
  try {
    SessionGuard g(*process_);
    auto cov_lock = GlobalCoverage::instance().lock_coverage();
    syncer.sync_delta_buf(delta);
  } catch (const vorn::Error& e) {
    error = fmt::format("{:#}", e);
  }
  auto mine = syncer.take_state_snapshot();
  if (error) {
    log::error(kMasterLog,
               "pgraph delta deserialization error from {}, msg_bytes={}, des_strings={}, caches=[{}]: {}. Dropping "
               "syncer.",
               key.pretty(), delta.size(), syncer.n_strings(), syncer.cache_summary(), *error);
    drop_syncer(key);
    return;
  }
  // Lengths count too: [3, 5] against [3, 5, 0] is drift. The delta has already been applied by
  // now; dropping the syncer only stops the ones that follow.
  if (!std::equal(mine.begin(), mine.end(), snapshot.begin(), snapshot.end())) {
    log::error(kMasterLog, "coverage stream drift from {}: sender snapshot [{}] != receiver [{}], caches=[{}]. Dropping "
                        "syncer.",
               key.pretty(), fmt::join(snapshot, ", "), fmt::join(mine, ", "), syncer.cache_summary());
    drop_syncer(key);
  }
}

bool MasterSession::continue_vassal_stream(const hub::ClientKey& key, std::span<const uint64_t> base) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    log::warn(kMasterLog, "forked stream from {} with no active syncer, dropping", key.pretty());
    return false;
  }
  try {
    // Empty until a collection is merged, and a threaded run's collection does not set it.
    // Throwing sends this case to the handler below, which logs and drops the syncer.
    if (!vassal_stream_)
      throw IoError(IoErrorKind::InvalidData, "a stream forked from the vassal's collection, which was not merged");
    SessionGuard g(*process_);
    // The stream is shared, not moved, so every forked worker can continue from the same
    // collection.
    it->second->continue_from(vassal_stream_, base);
  } catch (const vorn::Error& e) {
    log::error(kMasterLog, "forked stream from {}: {:#}. Dropping syncer.", key.pretty(), e);
    drop_syncer(key);
    return false;
  }
  return true;
}

void MasterSession::drop_syncer(const hub::ClientKey& key) {
  {
    SessionGuard g(*process_);
    syncers_.erase(key);
  }
  // A worker without a syncer could only send coverage that is thrown away, so it is closed. An
  // application stays connected, and its later coverage is dropped with a warning. The session
  // lock is already released here.
  if (key.kind == hub::ClientKey::Kind::Worker) scheduler().close_worker(key.num);
}

void MasterSession::end_app_syncer(const hub::ClientKey& key) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) return;
  SessionGuard g(*process_);
  // With no baseline the collectors were never joined to a graph of this application, so they are
  // discarded explicitly before the syncer goes.
  if (it->second->baseline() == nullptr) it->second->drop_fat_collectors();
  syncers_.erase(it);
}

}  // namespace vorn::run
