// Starting a worker: a fork or a thread, the worker's own side of it (its connection to the
// master, its session, its exit message) and the crash path of a worker process.
#include "run/vassal.h"
#include "run/vassal_internal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "hub/bg_client.h"
#include "infra/set_thread_affinity.h"
#include "run/fork_guard.h"
#include "scheduler/parallel.h"
#include "tracer/crash_handler.h"

namespace vorn::run {

using std::chrono::nanoseconds;
using Kind = WorkerLinkState::Kind;
using vassal_detail::voluntary;

namespace {

// Statics of the worker process's crash path: plain storage, read from a signal handler.
std::atomic<pid_t> g_worker_pid{0};
// Minus one means no channel. The crash handler swaps it in before it writes, so a second signal
// during the first neither repeats the frame nor closes the descriptor twice.
std::atomic<int> g_worker_vassal_fd{-1};
uint8_t g_crash_msg[8];
// Zero until the frame's bytes are in place and stored after them, so a handler that reads a
// non-zero length finds a whole frame.
std::atomic<size_t> g_crash_len{0};
std::atomic<hub::Flusher*> g_sched_flusher{nullptr};

// A worker's own connection to the master, hello "jw{n}".
std::unique_ptr<hub::BgClient> connect_worker(hub::ClientConnFactory& factory, uint64_t n,
                                              std::optional<nanoseconds> duration) {
  auto hello = scheduler::SchedHelloData::create(fmt::format("jw{}", n), scheduler::ClientType::Pytest);
  hub::ThreadHandler handler;
  handler.max_wait = duration;
  return factory.connect_bg(hub::ClientKey::worker(n), hello.encode(), std::move(handler));
}

}  // namespace

// ---- the crash path ----

void set_worker_crash_statics(int vassal_fd) {
  // The frame is built ahead because encoding allocates, which a signal handler must not do. Later
  // calls keep the stored frame and only renew the pid and the descriptor.
  if (g_crash_len.load() == 0) {
    const std::vector<uint8_t> frame = encode_frame(Worker2VassalMsg(w2v::Crashed{}));
    vorn::check(frame.size() <= sizeof(g_crash_msg), "encoding crash msg");
    std::memcpy(g_crash_msg, frame.data(), frame.size());
    g_crash_len.store(frame.size());
  }
  g_worker_pid.store(::getpid());
  g_worker_vassal_fd.store(vassal_fd);
}

// On success the static owns the flusher for the rest of the process, and nothing here deletes it,
// because a signal may load the pointer at any moment.
void set_sched_flusher(std::unique_ptr<hub::Flusher> flusher) {
  hub::Flusher* expected = nullptr;
  hub::Flusher* raw = flusher.get();
  // Write-once: a second flusher is closed.
  if (g_sched_flusher.compare_exchange_strong(expected, raw)) (void)flusher.release();
}

// Runs inside a signal handler, so apart from the flusher it keeps to atomics, prepared bytes and
// plain system calls. A child forked by the worker inherits the statics but has another pid and
// returns at once, so its crash is not reported as the worker's.
void notify_vassal_crash(int sig, siginfo_t*, void*) {
  if (::getpid() != g_worker_pid.load()) return;
  const int fd = g_worker_vassal_fd.exchange(-1);
  if (fd >= 0) {
    const size_t len = g_crash_len.load();
    if (len > 0) (void)!::write(fd, g_crash_msg, len);
    ::close(fd);
  }
  if (hub::Flusher* f = g_sched_flusher.load()) {
    (void)f->flush();
    // A crash gives the flushed bytes a moment; a SIGINT/SIGTERM of an interrupted run waits
    // for nothing (the sender's final write follows anyway).
    if (tracer::is_crash_signal(sig)) {
      const timespec quarter{0, 250'000'000};
      ::nanosleep(&quarter, nullptr);
    }
  }
}

int worker_vassal_fd_for_test() { return g_worker_vassal_fd.load(); }

// Pinning is best effort: a failure only shows in the log line and the worker still runs. A
// setting of zero workers per node enters the calculation as one.
void VassalCore::set_affinity(uint64_t n) {
  if (!settings_.pin_workers) return;
  scheduler::ParallelConfig pc;
  pc.num_cores = settings_.num_cores;
  pc.workers_per_node = std::max<uint64_t>(settings_.workers_per_node, 1);
  const std::vector<uint64_t> cpus = pc.calc_affinity(n, is_local_ ? 2 : 0);
  std::vector<uint32_t> list(cpus.begin(), cpus.end());
  std::string outcome = "Ok(())";
  try {
    infra::set_thread_affinity(list);
  } catch (const vorn::Error& e) {
    outcome = fmt::format("Err({})", e);
  }
  log::info(kLogTarget, "Worker #{} setting affinity to cores {}: {}", n, fmt::format("[{}]", fmt::join(cpus, ", ")), outcome);
}

// A first start creates the link. A respawn reuses it and clears what belonged to the old worker,
// but keeps the incarnation that spawn has just advanced.
void VassalCore::record_link(uint64_t n, std::optional<pid_t> pid, UniqueFd socket, VassalInstant now) {
  auto it = links_.find(n);
  if (it != links_.end()) {
    VassalWorkerLink& l = it->second;
    l.pid = pid;
    l.socket = std::move(socket);
    // Half a frame left from the old channel would be read as the start of the new channel's first
    // frame.
    l.recv_buf.clear();
    l.state = WorkerLinkState{};
    l.spawned_at = now;
    // Must come after spawn has read this field, both to word its log line and to hand it to the
    // fork.
    l.last_restart.reset();
    l.last_rss_mb = 0;
    l.finished_work = false;
    l.hung_test.reset();
  } else {
    VassalWorkerLink l;
    l.worker_num = n;
    l.pid = pid;
    l.socket = std::move(socket);
    l.spawned_at = now;
    links_.emplace(n, std::move(l));
  }
  if (pid) pids_[*pid] = n;
}

// Starts worker n for the first time or again: make the channel, check the old link, fork or start
// a thread, and record the new link last. The fork returns on both sides, and the child stays in
// worker_child. Failing to make the channel or to fork is fatal.
void VassalCore::spawn(uint64_t n) {
  ChannelPair pair;
  try {
    pair = make_channel_pair();
  } catch (const vorn::Error& e) {
    vorn::fatal(fmt::format("Cannot create worker socket pair: {}", e));
  }
  uint32_t k = 1;
  bool respawned = false;
  if (auto it = links_.find(n); it != links_.end()) {
    VassalWorkerLink& l = it->second;
    // A shutdown acts on the socket itself, so the old worker's end hangs up even if another
    // process still holds a copy. It comes before the state check, so a worker that is not
    // respawned is cut off too.
    if (l.socket && ::shutdown(l.socket.get(), SHUT_RDWR) != 0)
      log::debug(kLogTarget, "Cannot shutdown worker #{} socket: {}", n, std::strerror(errno));
    const Kind s = l.state.kind;
    if (s == Kind::Finishing || s == Kind::Terminating || s == Kind::Killing || s == Kind::Gone) {
      log::debug(kLogTarget, "Worker #{} stopped, not spawning new one", n);
      return;
    }
    if (voluntary(l.last_restart))
      log::info(kLogTarget, "Worker #{} recycling ({}), respawning", n, db::restart_reason_text(l.last_restart->reason));
    else
      log::info(kLogTarget, "Worker #{} died, respawning", n);
    k = l.incarnation++;
    respawned = true;
  }
  vorn::check(worker_hooks_ != nullptr, "Worker hooks not set");
  const VassalInstant now = VassalClock::now();
  if (settings_.threaded) {
    spawn_thread(n, respawned, std::move(pair.worker));
    record_link(n, std::nullopt, std::move(pair.vassal), now);
    return;
  }
  std::optional<db::RestartEvent> prev;
  if (auto it = links_.find(n); it != links_.end()) prev = it->second.last_restart;
  // A fork copies only the calling thread, so a lock held by a tracer thread would stay locked for
  // good in the child. The parent starts the threads again below.
  process_->stop_tracer_threads();
  const std::string label = worker_name(n, k);
  int32_t pid = 0;
  try {
    pid = forker_->fork(label, fmt::format("jw{}", n), "worker", prev, std::nullopt, true);
  } catch (const vorn::Error& e) {
    vorn::fatal(fmt::format("Cannot fork worker #{}: {}", n, e));
  }
  if (pid == 0) {
    // If the child kept the vassal's end, its own channel would stay connected after the vassal
    // died and it would see no hang-up.
    pair.vassal.reset();
    // The other workers' channels are the vassal's, not this worker's.
    for (auto& [_, other] : links_) other.socket.reset();
    exit_fds_.clear();
    worker_child(n, k, respawned, std::move(pair.worker));
  }
  // Both sides set the group, so that no signal can reach the vassal's group before the
  // child's own call ran.
  (void)::setpgid(pid, pid);
  // With a copy of the worker's end left open here, the vassal would get no hang-up when the
  // worker dies.
  pair.worker.reset();
  process_->start_tracer_threads();
  record_link(n, pid, std::move(pair.vassal), now);
}

// Ends in exit_process rather than a return, so that the child does not run on into the vassal's
// code. Finished work and a failed init are told by an Exiting message and exit with 0. A failed
// connection, session or run sends no such message and exits with 1.
void VassalCore::worker_child(uint64_t n, uint32_t k, bool respawned, UniqueFd worker_end) {
  ForkGuard guard(7);
  (void)::setpgid(0, 0);
  // Filled before the callback is installed, or an early crash would not match the pid and would
  // go unreported.
  set_worker_crash_statics(worker_end.get());
  process_->install_worker_crash_callback(&notify_vassal_crash);
  // The end the exit message goes out on, whatever the worker did with its own.
  UniqueFd exit_fd(::fcntl(worker_end.get(), F_DUPFD_CLOEXEC, 0));
  std::unique_ptr<hub::BgClient> conn;
  try {
    conn = connect_worker(*conn_factory_, n, settings_.worker_conn_duration);
  } catch (const vorn::Error& e) {
    log::debug(kLogTarget, "Worker cannot connect to master, exiting: {}", e);
    process_->exit_process(1);
  }
  // Taken while conn still holds the connection, since the creation below moves it into the
  // worker.
  set_sched_flusher(std::make_unique<hub::Flusher>(conn->get_flusher()));
  vorn::check(worker_hooks_ != nullptr, "Worker hooks not set");
  std::unique_ptr<Worker> worker;
  try {
    worker = Worker::create(process_->worker_process(), n, k, std::move(conn), worker_hooks_, std::move(worker_end));
  } catch (const WorkerError& e) {
    if (e.kind() == WorkerError::Kind::MasterDown)
      log::debug(kLogTarget, "Worker cannot connect to master, exiting: {}", e);
    else
      log::error(kLogTarget, "Worker failed to initialize session: {}", e);
    process_->exit_process(1);
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Worker failed to initialize session: {}", e);
    process_->exit_process(1);
  }
  set_affinity(n);
  int status = 0;
  std::optional<std::string> exiting;
  try {
    worker->run(respawned);
    exiting = "no more work";
  } catch (const WorkerError& e) {
    if (e.kind() == WorkerError::Kind::InitFailed) {
      log::error(kLogTarget, "Worker #{} init failed", n);
      exiting = "init failed";
    } else if (e.kind() == WorkerError::Kind::Signaled) {
      process_->handle_signaled(fmt::format("Worker #{}", n));
    } else if (e.kind() == WorkerError::Kind::MasterDown) {
      // The master's connection ended under a running test: an end like any error's (the
      // vassal may respawn the worker, whose link may come back), only not worth a console line.
      log::debug(kLogTarget, "Worker #{} finished: {}", n, e);
      status = 1;
    } else {
      log::error(kLogTarget, "Worker #{} finished with error: {}", n, e);
      status = 1;
    }
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Worker #{} finished with error: {}", n, e);
    status = 1;
  }
  if (exiting) {
    try {
      send(exit_fd.get(), Worker2VassalMsg(w2v::Exiting{*exiting}));
    } catch (const vorn::Error& e) {
      log::debug(kLogTarget, "Worker #{}: failed to send done message: {}", n, e);
    }
  }
  // Destroyed by hand, because ending the process does not unwind this stack frame.
  worker.reset();
  log::info(kLogTarget, "Worker exiting worker_num={} exit_code={}", n, status);
  process_->exit_process(status);
  vorn::fatal("worker process did not end");
}

// The thread gets copies of the shared pointers and of the duration but no pointer to this object,
// so it does not depend on the core's lifetime.
void VassalCore::spawn_thread(uint64_t n, bool respawned, UniqueFd worker_end) {
  auto factory = conn_factory_;
  auto process = process_;
  auto hooks = worker_hooks_;
  const auto duration = settings_.worker_conn_duration;
  auto fd = std::make_shared<UniqueFd>(std::move(worker_end));
  auto body = [factory, process, hooks, n, fd, duration, respawned] {
    // Every end of the thread tells the vassal, which ends the thread's link: an error end
    // says so and counts as a death.
    UniqueFd exit_fd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    std::string reason = "no more work";
    try {
      std::unique_ptr<hub::BgClient> conn;
      try {
        conn = connect_worker(*factory, n, duration);
      } catch (const vorn::Error&) {
        throw vorn::Error::wrap("Cannot connect worker to master");
      }
      std::unique_ptr<Worker> worker;
      try {
        // The incarnation is 1 at each start, so a respawned thread of worker 3 is still jw3,
        // where a process can become jw3.2.
        worker = Worker::create(process->worker_process(), n, 1, std::move(conn), hooks, std::move(*fd));
      } catch (const vorn::Error&) {
        throw vorn::Error::wrap("Cannot create worker session");
      }
      worker->run(respawned);
    } catch (const WorkerError& e) {
      if (e.kind() == WorkerError::Kind::InitFailed) {
        log::error(kLogTarget, "Worker #{} init failed", n);
        reason = "init failed";
      } else if (e.kind() == WorkerError::Kind::MasterDown) {
        log::debug(kLogTarget, "Worker #{} finished: {}", n, e);
        reason = fmt::format("error: {}", e);
      } else {
        log::error(kLogTarget, "Worker #{} finished with error: {}", n, e);
        reason = fmt::format("error: {}", e);
      }
    } catch (const vorn::Error& e) {
      log::error(kLogTarget, "Worker #{} finished with error: {:#}", n, e);
      reason = fmt::format("error: {:#}", e);
    }
    try {
      send(exit_fd.get(), Worker2VassalMsg(w2v::Exiting{reason}));
    } catch (const vorn::Error&) {
    }
  };
  try {
    forker_->run_in_thread(fmt::format("worker#{}", n), std::move(body));
  } catch (const vorn::Error& e) {
    vorn::fatal(fmt::format("Cannot spawn worker thread: {}", e));
  }
}

}  // namespace vorn::run
