/*
 * Runs the tests a master assigns to one worker, in a process of its own or in a thread. After the
 * hello reply a loop takes the master's messages, which fill or shrink a task queue, and runs the
 * item at the front. The vassal is told of each start, the master of starts and results. Tests may
 * run in forked children that hold a copy of the worker, so the code often has to ask which
 * process it is in. The restart and memory paths end the process instead of returning.
 */
#include "run/worker/worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "infra/process.h"
#include "run/coverage_msg.h"
#include "run/coverage_stats.h"
#include "run/fork_guard.h"
#include "run/global_coverage.h"
#include "run/task_context.h"

namespace vorn::run {

using namespace std::chrono_literals;
using scheduler::WorkerTask;
using scheduler::WorkerTaskKind;

namespace wfin {

namespace {
// Decodes one record of type T at the reader's position and returns its bytes.
template <class T>
std::vector<uint8_t> take_record(MsgReader& r) {
  // The record has no length in front, so a second reader decodes it just to learn where it ends.
  // If 100 bytes remain and the record takes 37, those 37 are copied out and r moves past them.
  MsgReader sub(std::span<const uint8_t>(r.get_raw(0).data(), r.remaining()));
  (void)sub.read<T>();
  const auto view = r.get_raw(sub.position());
  return {view.begin(), view.end()};
}
}  // namespace

// The stats report and the coverage are already encoded and go in raw, without a length, so decode
// has to read the fields in this same order.
void encode(MsgWriter& w, const Test& t) {
  w.put_bool(t.stats_report.has_value());
  if (t.stats_report) w.put_raw(*t.stats_report);
  w.put_raw(t.coverage);
  w.put_bytes(t.report_bytes);
  w.put_varint(t.sender_pid);
}

void decode(MsgReader& r, Test& t) {
  t.stats_report.reset();
  if (r.get_option_tag()) t.stats_report = take_record<CoverageStatsReport>(r);
  t.coverage = take_record<CoverageMsg>(r);
  t.report_bytes = r.get_bytes();
  t.sender_pid = r.get_varint<uint32_t>();
}

void encode(MsgWriter& w, const BatchFinished& b) { w.put_raw(b.coverage); }
void decode(MsgReader& r, BatchFinished& b) { b.coverage = take_record<CoverageMsg>(r); }

}  // namespace wfin

std::vector<uint8_t> encode_worker_finished(const WorkerFinishedMsg& msg) { return encode_msg(msg); }

WorkerFinishedMsg decode_worker_finished(std::span<const uint8_t> bytes) {
  return decode_msg_exact<WorkerFinishedMsg>(bytes);
}

// Worker 3 is jw3 in incarnations 0 and 1 and jw3.2 in incarnation 2.
std::string worker_name(uint64_t worker, uint64_t incarnation) {
  return incarnation < 2 ? fmt::format("jw{}", worker) : fmt::format("jw{}.{}", worker, incarnation);
}

// With 4 workers per node the main ones are 0, 4, 8 and so on. Zero per node gives false instead
// of a division by zero.
bool is_main_worker(uint64_t worker, uint64_t workers_per_node) {
  return workers_per_node != 0 && worker % workers_per_node == 0;
}

// The limit counts bytes. Cutting the bytes 61 C3 A9 at 2 would split the last character: the byte
// at index 2 is a continuation, so n drops to 1 and only 61 is kept.
std::string cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  // Back off continuation bytes so the cut lands on a character's first byte.
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// Only the bits in 0xd001f are taken from the caller, and three others are set for each test.
// Extra flags of 0x40000 give 0x860020 when the marks reach the number of baselines, and 0xa60020
// when there are no baselines.
uint64_t test_span_flags(const WorkerTask& item, uint64_t extra_flags) {
  uint64_t flags = (extra_flags & 0xd001f) | 0x20 | 0x20000 | 0x800000;
  if (item.select.max_marks < item.select.n_baselines) flags |= 0x100000;
  if (item.select.n_baselines == 0) flags |= 0x200000;
  return flags;
}

// The limit the vassal is told. A test limit of 30 s with a grace of 5 s gives 35 s, so a forked
// worker's own watchdog, armed with the bare 30 s, runs out first. Zero or less means no limit.
std::optional<std::chrono::nanoseconds> vassal_timeout(std::chrono::nanoseconds timeout, std::chrono::nanoseconds grace) {
  if (timeout.count() <= 0) return std::nullopt;
  // A huge marker value saturates rather than failing the worker.
  const auto max = std::chrono::nanoseconds::max();
  // Compared by subtraction, since adding first could overflow the signed count.
  if (grace.count() > 0 && timeout > max - grace) return max;
  return timeout + grace;
}

// Reads back the exit status that run_test gives a forked child. A status of 1 to 13 is the test's
// result itself, while 0 and anything above 13 become NOT_SET.
uint8_t forked_child_result(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int s = WEXITSTATUS(wait_status);
    return s >= 1 && s <= 13 ? static_cast<uint8_t>(s) : span_result::kNotSet;
  }
  // A crash must never read as NOT_SET, which the pass rule counts as passed.
  return span_result::kInternalError;
}

// Results not listed count as passed, NOT_SET among them, so a new kind of failure has to be added
// here.
PassRule pass_rule(uint8_t result) {
  switch (result) {
    case span_result::kOkFlaky: return PassRule::Flaky;
    case span_result::kFailed:
    case span_result::kError:
    case span_result::kInternalError:
    case span_result::kTimeout: return PassRule::Failed;
    default: return PassRule::Passed;
  }
}

namespace {

// The queue class as span types spell it.
std::string_view queue_class(scheduler::QueueId q) {
  switch (q) {
    case scheduler::QueueId::NodeMutex: return "node_mutex";
    case scheduler::QueueId::MainOnly: return "main_only";
    case scheduler::QueueId::Regular: return "regular";
  }
  return "regular";
}

bool is_failure(uint8_t result) { return pass_rule(result) == PassRule::Failed; }

template <class T>
void send_sched(hub::ClientConn& conn, const T& value, bool flush) {
  hub::client_send_msg(conn, scheduler::Worker2SchedMsg(value), flush);
}

std::string hexdump(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{:02x}{}", bytes[i], (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ");
  }
  return out;
}

// Waits for a child, retrying interrupted waits.
int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    // Anything but an interruption, such as a child already reaped elsewhere, leaves no status to
    // judge the test by.
    throw vorn::Error(fmt::format("waiting for forked child {}: {}", pid, hub::errno_text(errno)));
  }
}

}  // namespace

// Builds the worker only after the master's hello reply has come, waiting for it without a
// time-out. A closed connection and a reply that says closed both become MasterDown, which
// worker_child logs at debug level only.
std::unique_ptr<Worker> Worker::create(std::shared_ptr<WorkerProcess> process, uint64_t worker, uint64_t incarnation,
                                       std::unique_ptr<Conn> master_conn, std::shared_ptr<WorkerHooks> hooks,
                                       UniqueFd vassal_fd) {
  // On any error the descriptor closes with `vassal_fd` and the rest is dropped.
  hub::ReadResult r = master_conn->read(std::nullopt);
  if (r.kind == hub::ReadResult::Kind::Closed)
    throw WorkerError(WorkerError::Kind::MasterDown, "Master is down when waiting for worker hello reply");
  if (r.kind != hub::ReadResult::Kind::Messages || r.messages.empty())
    throw vorn::Error("no data in worker hello reply");
  // Only the first message is the reply; a replay frame may pack the next ones with it.
  bool closed = false;
  try {
    MsgReader rd(r.messages.front().span());
    rd.get(closed);
  } catch (const vorn::Error&) {
    throw WorkerError(WorkerError::Kind::Decode, "parsing worker hello reply", std::current_exception());
  }
  if (closed) throw WorkerError(WorkerError::Kind::MasterDown, "Master is down when already closed in hello reply");

  std::unique_ptr<Worker> w(new Worker());
  w->name_ = worker_name(worker, incarnation);
  w->settings_ = process->settings();
  const bool forked = !w->settings_.threaded;
  if (forked) process->rebase(w->name_);
  log::debug(kLogTarget, "Worker #{}.{} inited, threaded={}", worker, incarnation, !forked);
  w->process_ = std::move(process);
  w->master_conn_ = std::move(master_conn);
  w->hooks_ = std::move(hooks);
  w->vassal_fd_ = std::move(vassal_fd);
  // An assignment packed behind the reply would be lost if these were dropped. poll_one hands them
  // out before it reads the connection.
  w->pending_.assign(std::make_move_iterator(r.messages.begin() + 1), std::make_move_iterator(r.messages.end()));
  w->worker_num_ = worker;
  w->incarnation_ = incarnation;
  // A forked child inherits this value, and in_worker_process compares it with the current pid to
  // tell the two apart.
  w->pid_ = static_cast<uint32_t>(infra::get_current_pid());
  w->started_at_ = w->last_progress_log_ = w->last_memory_check_ = Clock::now();
  w->forked_ = forked;
  return w;
}

Worker::~Worker() = default;

// Moves the start and the last memory check into the past, so the uptime and memory checks act as
// if that much time had gone by.
void Worker::age(std::chrono::nanoseconds by) {
  started_at_ -= by;
  last_memory_check_ -= by;
}

bool Worker::in_worker_process() const { return static_cast<uint32_t>(infra::get_current_pid()) == pid_; }

// Init, loop and close, in that order. A failed init is reported to the master and thrown without
// a close. An error of the loop is held until close has dealt with the trace, then rethrown so
// that the caller can choose how to end.
void Worker::run(bool respawned) {
  // The worker hooks mark each test on the process's task context: without it every test
  // would be refused. A threaded worker shares its process with the vassal and the other
  // workers, so it must not claim the process's context.
  if (!settings_.threaded) {
    const uint64_t per_node = std::max<uint64_t>(settings_.workers_per_node, 1);
    GlobalCoverage::instance().set_process_task_ctx(
        TaskContext::create(static_cast<int32_t>(worker_num_), worker_num_ % per_node == 0, std::nullopt, {}, 0));
  }
  try {
    hooks_->init_worker(worker_num_, respawned);
  } catch (const vorn::Error& e) {
    const std::string text = e.chain();
    log::error(kLogTarget, "init_worker failed: {}", text);
    try {
      // Cut to 200 bytes, and flushed because the worker ends right after.
      send_sched(*master_conn_, scheduler::w2s::InitFailed{cut_utf8(text, 200)}, true);
    } catch (const vorn::Error&) {
    }
    throw WorkerError(WorkerError::Kind::InitFailed, "Worker init failed", std::current_exception());
  }
  uint8_t result = span_result::kOk;
  std::exception_ptr outcome;
  try {
    run_loop();
    result = failed_ == 0 ? span_result::kOk : span_result::kFailed;
  } catch (const WorkerError& e) {
    outcome = std::current_exception();
    if (e.kind() == WorkerError::Kind::Signaled) {
      log::info(kLogTarget, "Worker #{}: killed by signal, exiting now", worker_num_);
      result = span_result::kKilled;
    } else if (e.kind() == WorkerError::Kind::MasterDown) {
      // Most often the master ended the run under this test (-x, an interrupt): no console line.
      log::debug(kLogTarget, "Worker #{}: the master's connection ended: {}", worker_num_, e.chain());
      result = span_result::kError;
    } else {
      log::error(kLogTarget, "Error in worker: {}", e.chain());
      result = span_result::kError;
    }
  } catch (const vorn::Error& e) {
    outcome = std::current_exception();
    log::error(kLogTarget, "Error in worker: {}", e.chain());
    result = span_result::kError;
  }
  close(result);
  if (outcome) std::rethrow_exception(outcome);
}

// An error of the hooks is only logged, so the trace is still closed. In a threaded worker the
// tracer threads are left running, since they belong to the process it shares.
void Worker::close(uint8_t result) {
  try {
    hooks_->close_worker();
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Error closing worker hooks: {}", e.what());
  }
  log::debug(kLogTarget, "Worker #{} finished with result={}, flushing tracer and shutting down.", worker_num_, result);
  process_->close_trace(result);
  if (forked_) process_->stop_tracer_threads();
}

// Ends the process when its private memory has grown beyond the limit, looking at most once a
// second. run_test calls it before the test starts, so that test is not cut off midway. Growth
// comes in KiB: 2,097,152 KiB is 2048 MiB, which a limit of 2048 still allows.
void Worker::memory_checkpoint() {
  const auto now = Clock::now();
  if (now - last_memory_check_ < 1s) return;
  last_memory_check_ = now;
  if (!forked_ || settings_.max_worker_mem_mb == 0) return;
  const double growth = static_cast<double>(process_->private_mem_growth_kib()) / 1024.0;
  if (growth <= static_cast<double>(settings_.max_worker_mem_mb)) return;
  log::warn(kLogTarget, "Worker memory usage exceeded limit, restarting worker: mem={:.1f} > {:.1f}", growth,
            static_cast<double>(settings_.max_worker_mem_mb));
  // The batch's finished messages are still queued: let them leave before the exit.
  master_conn_->shutdown();
  process_->close_session(span_result::kKilled);
  process_->exit_process(9);
}

// The worker's half of a two-step restart. A request is answered with an offer and the worker goes
// on testing. The vassal's confirmation is picked up by a call after a later test, and only that
// leads to restart.
void Worker::check_restart() {
  try {
    set_nonblocking(vassal_fd_.get(), true);
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Worker #{}: cannot set vassal socket nonblocking: {}", worker_num_, e.what());
    return;
  }
  bool requested = false, granted = false;
  try {
    // Drains what has arrived and stops when no whole message is left. If the channel breaks
    // midway, the messages seen before still count.
    while (auto msg = recv_framed(vassal_fd_.get(), vassal_buf_)) {
      if (std::holds_alternative<v2w::RequestRestart>(*msg)) requested = true;
      else granted = true;
    }
  } catch (const vorn::Error& e) {
    log::warn(kLogTarget, "Worker #{}: error reading vassal channel: {}", worker_num_, e.what());
  }
  try {
    // Back to blocking, because a write on a non-blocking end fails when the socket is full
    // instead of waiting.
    set_nonblocking(vassal_fd_.get(), false);
  } catch (const vorn::Error&) {
  }
  if (granted) restart(db::restart::MemoryRecycleRequest{});
  if (requested) {
    log::info(kLogTarget, "Worker #{}: vassal requested restart, offering", worker_num_);
    try {
      send(vassal_fd_.get(), Worker2VassalMsg(w2v::OfferRestart{}));
    } catch (const vorn::Error& e) {
      log::warn(kLogTarget, "Worker #{}: cannot offer restart: {}", worker_num_, e.what());
    }
  }
}

// Does not return. The master is told first and its connection shut down, then the vassal gets the
// reason with the memory figures, and the trace is closed before the process exits with 0. A
// notice that cannot be sent is logged and does not stop the restart.
void Worker::restart(const db::RestartReason& reason) {
  const double uptime = std::chrono::duration<double>(Clock::now() - started_at_).count();
  log::info(kLogTarget, "Worker #{} recycling ({}) after {:.0f}s", worker_num_, db::restart_reason_text(reason), uptime);
  try {
    send_sched(*master_conn_, scheduler::w2s::Recycling{}, true);
  } catch (const vorn::Error& e) {
    log::warn(kLogTarget, "Worker #{}: cannot notify master of recycle: {}", worker_num_, e.what());
  }
  master_conn_->shutdown();
  log::debug(kLogTarget, "Worker #{} master conn flushed", worker_num_);
  // Stays 0 in the event when the cgroup cannot be read.
  float total_mb = 0;
  try {
    total_mb = static_cast<float>(process_->cgroup_memory_bytes()) / 1000000.0f;
  } catch (const vorn::Error& e) {
    log::debug(kLogTarget, "Worker #{}: cannot read cgroup memory: {}", worker_num_, e.what());
  }
  const float own_mb = static_cast<float>(process_->own_rss_kib()) / 1024.0f;
  try {
    send(vassal_fd_.get(), Worker2VassalMsg(w2v::Restarting{db::RestartEvent{reason, total_mb, own_mb}}));
  } catch (const vorn::Error& e) {
    log::warn(kLogTarget, "Worker #{}: cannot notify vassal of recycle: {}", worker_num_, e.what());
  }
  close(failed_ == 0 ? span_result::kOk : span_result::kFailed);
  process_->exit_process(0);
  std::abort();  // a virtual call is not known not to return
}

// The flag keeps run_loop from asking again after each idle minute, and the next AssignWork clears
// it. The message is flushed because the worker then waits for the answer.
void Worker::request_work() {
  work_requested_ = true;
  log::debug(kLogTarget, "Worker #{} requesting work, assigned={} finished={}", worker_num_, task_queue_.size(), finished_);
  try {
    send_sched(*master_conn_, scheduler::w2s::RequestWork{finished_}, true);
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Failed to send request work message: {}", e.what());
    throw vorn::Error("sending request work", std::current_exception());
  }
}

// May be called with no batch open. The batch's result is OK even if tests in it failed, as their
// failures are on their own spans.
void Worker::end_batch_span() {
  if (batch_span_) {
    batch_span_->result = span_result::kOk;
    process_->finish_span(std::move(*batch_span_));
    batch_span_.reset();
  }
  items_in_batch_ = 0;
}

// Applies one master message to the worker's state, between items and not during a test. A message
// that cannot be decoded ends the worker, with its bytes in the log.
void Worker::handle(const hub::Bytes& body) {
  scheduler::Sched2WorkerMsg msg;
  try {
    msg = scheduler::decode_sched2worker(body.span());
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Worker #{} failed to deserialize command: {}, hexdump:\n{}", worker_num_, e.what(),
               hexdump(body.span()));
    throw vorn::Error("deserializing worker command", std::current_exception());
  }
  if (auto* a = std::get_if<scheduler::s2w::AssignWork>(&msg)) {
    log::debug(kLogTarget, "Worker #{} received work batch: {} items, first={}", worker_num_, a->tasks.size(),
               a->tasks.empty() ? std::string() : a->tasks.front().name);
    work_requested_ = false;
    // The first start notice after an assignment is flushed at once; later ones may wait for the
    // flush of a finished message.
    flush_next_start_ = true;
    batch_span_type_ = fmt::format("test.batch.{}", queue_class(a->queue));
    for (auto& t : a->tasks) task_queue_.push_back(std::move(t));
  } else if (auto* s = std::get_if<scheduler::s2w::StealWork>(&msg)) {
    // The tail is taken because run_loop pops from the front. With 6 queued and a count of 2 the
    // first 4 stay. A count of 5 against 3 queued takes just those 3, as the others have already
    // left the queue.
    const uint64_t m = task_queue_.size();
    uint64_t n = s->count;
    if (n >= m) {
      log::info(kLogTarget, "Worker #{} got steal op for already finished tests: {} stolen, {} left", worker_num_, n, m);
      n = m;
    }
    log::info(kLogTarget, "Got steal op, n_stolen={} finished={}", n, finished_);
    task_queue_.erase(task_queue_.end() - static_cast<std::ptrdiff_t>(n), task_queue_.end());
    stolen_ += n;
    // run_loop closes a batch only after running an item, so a steal that empties the queue has to
    // close it here.
    if (task_queue_.empty()) {
      hooks_->finish_batch();
      end_batch_span();
    }
  } else if (auto* c = std::get_if<scheduler::s2w::SetAffinity>(&msg)) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint64_t cpu : c->cpus)
      if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    const int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    log::info(kLogTarget, "Worker #{} setting affinity by command to {}: {}", worker_num_, fmt::join(c->cpus, ","),
              rc == 0 ? std::string("Ok") : hub::errno_text(rc));
  } else {
    log::error(kLogTarget, "Worker #{} received unexpected Ext message ({} bytes)", worker_num_,
               std::get<scheduler::s2w::Ext>(msg).data.size());
  }
}

// Handles all messages of one read. Those kept by create come first, whatever the time-out.
Worker::Poll Worker::poll_one(std::optional<std::chrono::nanoseconds> timeout) {
  hub::ReadResult r;
  if (!pending_.empty()) {
    r = hub::ReadResult::of(std::exchange(pending_, {}));
  } else {
    r = master_conn_->read(timeout);
  }
  switch (r.kind) {
    case hub::ReadResult::Kind::Messages:
      for (const auto& m : r.messages) handle(m);
      return Poll::Messages;
    case hub::ReadResult::Kind::Closed:
      log::debug(kLogTarget, "Worker #{} connection closed by master", worker_num_);
      master_closed_ = true;
      return Poll::Closed;
    case hub::ReadResult::Kind::Timeout: break;
  }
  return Poll::Nothing;
}

// Each turn first takes the waiting messages, so a steal or a new affinity applies before the next
// item starts. With an empty queue it asks for work once and waits. It returns only when the
// master has closed the connection; other ends are exceptions or an exit of the process.
void Worker::run_loop() {
  for (;;) {
    Poll p;
    try {
      p = poll_one(std::chrono::nanoseconds(0));
    } catch (const hub::Error& e) {
      log::info(kLogTarget, "Worker #{} failed to read: {}", worker_num_, e.what());
      throw;
    }
    if (p == Poll::Messages) continue;
    if (p == Poll::Nothing && task_queue_.empty()) {
      if (!work_requested_) request_work();
      try {
        // A wait that runs out leads back to the top without a second request.
        p = poll_one(std::chrono::seconds(60));
      } catch (const hub::Error& e) {
        log::info(kLogTarget, "Worker #{} failed blocking read: {}", worker_num_, e.what());
        throw;
      }
      if (p == Poll::Messages) continue;
    }
    // Checked before the queue, so tests still waiting are dropped once the master is gone.
    if (master_closed_) return;
    if (task_queue_.empty()) continue;
    WorkerTask item = std::move(task_queue_.front());
    task_queue_.pop_front();
    switch (item.kind) {
      case WorkerTaskKind::Generic:
        log::warn(kLogTarget, "Generic task type not implemented: {}", item.name);
        break;
      case WorkerTaskKind::Test: {
        // Opened by the first test and kept until the queue runs empty, so work assigned before
        // that joins the same batch.
        if (!batch_span_) {
          batch_span_ = db::Span::create(batch_span_type_, fmt::format("jw{}.b{}", worker_num_, batch_num_));
          process_->open_span(*batch_span_);
          ++batch_num_;
          log::info(kLogTarget, "started batch for worker #{} item: {}", worker_num_, item.name);
        }
        ++items_in_batch_;
        std::optional<std::string> next;
        // Tells the hooks which test is due next, for a discovery batch its first item. It is only
        // a forecast, since a steal may still remove that item.
        if (!task_queue_.empty()) {
          const WorkerTask& f = task_queue_.front();
          if (f.kind == WorkerTaskKind::Test) next = f.name;
          else if (f.kind == WorkerTaskKind::DiscoveryBatch && !f.items.empty()) next = f.items.front().name;
        }
        run_test(item, 0, std::move(next));
        if (forked_) check_restart();
        break;
      }
      case WorkerTaskKind::DiscoveryBatch: run_discovery(item); break;
    }
    if (task_queue_.empty()) {
      log::info(kLogTarget, "finished test batch");
      try {
        send(vassal_fd_.get(), Worker2VassalMsg(w2v::TestStarted{item.task_id, {}, std::nullopt}));
      } catch (const vorn::Error&) {
      }
      // Disarmed, or the last test's limit would run on while the worker waits for work.
      if (forked_) process_->kick_watchdog(std::nullopt);
      // The plugin tears down what the batch set up: the next batch may start anywhere.
      hooks_->finish_batch();
      end_batch_span();
      // Done here because the queue is empty, so no assigned test goes down with the restart. A
      // thread is left out, as the restart ends the whole process.
      if (forked_ && Clock::now() - started_at_ > settings_.min_uptime_for_voluntary_restart)
        restart(db::restart::VoluntaryUptimeRecycle{});
    }
  }
}

// Handed to the hooks as a callback, so it may run in a forked child. The vassal is told from
// either process, and a frame that cannot be sent is ignored so that the test still runs.
void Worker::start_notification(const WorkerTask& item) {
  std::string selection;
  if (item.select.selected) {
    selection = fmt::format(", selected with {} code changes", item.select.n_required);
    for (const auto& r : item.select.reasons) selection += fmt::format("\nselect trace:\n{}", r);
  }
  log::debug(kLogTarget, "Test started, attempt {}, #{}/{} in batch #{} {}{}", item.attempt, items_in_batch_,
             items_in_batch_ + task_queue_.size(), batch_num_, item.name, selection);
  try {
    send(vassal_fd_.get(),
         Worker2VassalMsg(w2v::TestStarted{item.task_id, item.name, vassal_timeout(item.timeout, settings_.timeout_grace)}));
  } catch (const vorn::Error&) {
  }
  // A forked child must not write on its parent's connection: the vassal frame is enough.
  if (!in_worker_process()) return;
  try {
    send_sched(*master_conn_, scheduler::w2s::TaskStarted{item.task_id}, flush_next_start_);
  } catch (const vorn::Error&) {
    throw vorn::Error("sending test started", std::current_exception());
  }
  flush_next_start_ = false;
}

// There are three ways out. The discovery child gets the span back, any other forked child ends
// here with the result as its exit status, and the worker itself counts the test and sends span,
// report and coverage to the master.
db::Span Worker::run_test(const WorkerTask& item, uint64_t extra_flags, std::optional<std::string> next_name) {
  memory_checkpoint();
  // The watchdog is process-wide: armed from a thread, one slow test would end the whole
  // vassal (the master, in threaded mode). The vassal's time-out covers threaded workers.
  if (forked_) process_->kick_watchdog(item.timeout.count() > 0 ? std::optional(item.timeout) : std::nullopt);
  db::Span span = db::Span::create("test", item.name);
  // Held at 255, since attempt 256 would wrap to 0 in the byte.
  span.attempt = static_cast<uint8_t>(std::min<uint32_t>(item.attempt, 255));
  span.flags = test_span_flags(item, extra_flags);
  TestRunOutput out = hooks_->run_test(item, std::move(next_name), std::move(span), [this, &item] { start_notification(item); });
  // Must stand before the pid check: the discovery child also has a foreign pid and would
  // otherwise exit after its first test.
  if (discovery_child_) return std::move(out.span);
  if (!in_worker_process()) {
    // Results from 14 up leave as 0, which forked_child_result turns into NOT_SET.
    const int status = out.span.result < 14 ? out.span.result : 0;
    log::debug(kLogTarget, "Test ran in forked pid={} (worker={}), exiting with {}", infra::get_current_pid(), pid_, out.span.result);
    // The child's rows (its test span among them) leave before it ends.
    process_->stop_tracer_threads();
    process_->exit_process(status);
  }
  ++finished_;
  if (is_failure(out.span.result)) ++failed_;
  const auto now = Clock::now();
  // At most one progress line a second. With 30 finished and 90 waiting it shows 30/120 and 25.0%.
  if (now - last_progress_log_ >= 1s) {
    last_progress_log_ = now;
    const uint64_t total = finished_ + task_queue_.size();
    log::log(settings_.trace_items ? log::Level::Trace : log::Level::Info, kLogTarget,
             "Worker item finished {} ({}/{}={:.1f}%) elapsed={:.1f}s in batch #{}: #{} {}", out.span.result, finished_, total, static_cast<double>(finished_) * 100.0 / static_cast<double>(total),
             static_cast<double>(out.span.elapsed) / 1e9, batch_num_, item.task_id.id, item.name);
  }
  WorkerProcess::Delta delta;
  try {
    delta = process_->take_delta(!delta_sent_);
  } catch (const vorn::Error& e) {
    vorn::fatal(fmt::format("serializing the coverage of a finished test: {}", e.what()));
  }
  delta_sent_ = true;
  wfin::Test payload{std::move(delta.stats_report), std::move(delta.coverage), std::move(out.report),
                     static_cast<uint32_t>(infra::get_current_pid())};
  std::vector<uint8_t> bytes = encode_worker_finished(WorkerFinishedMsg(std::move(payload)));
  // Flushed: a later test of the batch that kills the worker (abort, os._exit) must not take
  // this result with it, nor have its own death counted against this test.
  try {
    send_sched(*master_conn_, scheduler::w2s::TaskFinished{{item.task_id, out.span, std::move(bytes), false}}, true);
  } catch (const hub::Error& e) {
    // The master's connection ended while this test ran: the run was ended under it, or the
    // link dropped (the vassal handles the end as before).
    const auto kind = e.io_kind();
    if (kind == IoErrorKind::UnexpectedEof || kind == IoErrorKind::ConnectionReset)
      throw WorkerError(WorkerError::Kind::MasterDown, "sending test finished", std::current_exception());
    throw vorn::Error("sending test finished", std::current_exception());
  } catch (const vorn::Error&) {
    throw vorn::Error("sending test finished", std::current_exception());
  }
  return std::move(out.span);
}

// Runs one test in a child of its own. Only the exit status comes back: the worker's counters stay
// as they were, and no finished message is sent for the single test.
uint8_t Worker::run_test_forked(WorkerTask item, uint64_t extra_flags) {
  process_->stop_tracer_threads();
  const int32_t pid = hooks_->fork("forked_test", std::nullopt, "worker", std::nullopt, std::nullopt, false);
  if (pid == 0) {
    process_->start_tracer_threads();
    ForkGuard guard(3);
    run_test(item, extra_flags, std::nullopt);
    process_->exit_process(0);  // run_test ends the child; this is not reached
  }
  process_->start_tracer_threads();
  return forked_child_result(wait_child(pid));
}

// Finds out how the tests of a group depend on each other by running them up to three ways and
// stopping at the first that passes: reversed with a process per test, in order with a process per
// test, and in order within one process. These passes mean no dependencies, external ones and
// in-process ones.
void Worker::run_discovery(const WorkerTask& item) {
  db::Span batch = db::Span::create("discovery.batch", item.name);
  process_->open_span(batch);
  const auto n_tests = static_cast<uint32_t>(item.items.size());
  // These two stand when all three ways fail.
  DepClass cls = DepClass::Broken;
  uint8_t group_result = span_result::kError;

  // One forked run over the items in the given order: the run's result, or FAILED.
  auto forked_run = [&](const char* type, uint64_t flags, bool reverse) {
    db::Span span = db::Span::create(type, item.name);
    span.flags = flags;
    process_->open_span(span);
    uint32_t flaky = 0;
    bool ok = true;
    for (size_t k = 0; k < item.items.size() && ok; ++k) {
      // With three items the reverse run takes 2, 1, 0. A copy is changed, so the next run starts
      // from the item as assigned.
      WorkerTask copy = item.items[reverse ? item.items.size() - 1 - k : k];
      copy.max_attempts = 3;  // the mode byte
      switch (pass_rule(run_test_forked(std::move(copy), flags))) {
        case PassRule::Passed: break;
        case PassRule::Flaky: ++flaky; break;
        case PassRule::Failed: ok = false; break;
      }
    }
    span.result = !ok ? span_result::kFailed : flaky == 0 ? span_result::kOk : span_result::kOkFlaky;
    const uint8_t result = span.result;
    process_->finish_span(std::move(span));
    return result;
  };

  if (uint8_t r = forked_run("discovery.reverse", 0xc0000, true); r != span_result::kFailed) {
    cls = DepClass::NoDependencies;
    group_result = r;
  } else if (r = forked_run("discovery.forked", 0x40000, false); r != span_result::kFailed) {
    cls = DepClass::ExternalDeps;
    group_result = r;
  } else {
    process_->stop_tracer_threads();
    const int32_t pid = hooks_->fork("dfork", std::nullopt, "worker", std::nullopt, std::nullopt, false);
    if (pid == 0) {
      process_->start_tracer_threads();
      ForkGuard guard(9);
      // Makes run_test return the span, so that this one process goes through the items in turn
      // and state left in memory reaches the next test.
      discovery_child_ = true;
      db::Span span = db::Span::create("discovery.inproc", item.name);
      process_->open_span(span);
      uint32_t flaky = 0;
      for (size_t k = 0; k < item.items.size(); ++k) {
        std::optional<std::string> next;
        if (k + 1 < item.items.size()) next = item.items[k + 1].name;
        const db::Span frame = run_test(item.items[k], 0, std::move(next));
        const PassRule rule = pass_rule(frame.result);
        if (rule == PassRule::Failed) {
          span.result = span_result::kFailed;
          process_->finish_span(std::move(span));
          process_->stop_tracer_threads();
          // The parent takes 2, like a death by signal, as leaving the group Broken. The 0 and 1
          // further down stand for a plain and a flaky pass.
          process_->exit_process(2);
        }
        if (rule == PassRule::Flaky) ++flaky;
      }
      span.result = flaky == 0 ? span_result::kOk : span_result::kOkFlaky;
      process_->finish_span(std::move(span));
      process_->stop_tracer_threads();
      process_->exit_process(flaky == 0 ? 0 : 1);
    }
    process_->start_tracer_threads();
    const int st = wait_child(pid);
    if (WIFEXITED(st) && WEXITSTATUS(st) <= 1) {
      cls = DepClass::InProcDeps;
      group_result = WEXITSTATUS(st) == 0 ? span_result::kOk : span_result::kOkFlaky;
    }
  }
  batch.result = group_result;
  batch.attribs.emplace_back("classification", std::string(dep_class_name(cls)));
  batch = process_->finish_span(std::move(batch));
  std::vector<uint8_t> payload =
      encode_worker_finished(WorkerFinishedMsg(wfin::Discovery{item.task_id.id, {item.name, n_tests, cls}}));
  try {
    // Not flushed here: a later flushed send, such as the next request for work, carries it along.
    send_sched(*master_conn_, scheduler::w2s::TaskFinished{{item.task_id, std::move(batch), std::move(payload), false}},
               false);
  } catch (const vorn::Error&) {
    throw vorn::Error("sending discovery finished", std::current_exception());
  }
}

}  // namespace vorn::run
