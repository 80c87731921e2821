/*
 * Supervises the workers of one node on behalf of the master. The run loop spawns the workers and
 * then repeats a pass that handles expired deadlines, polls sockets and exit handles, reads the
 * master, delivers worker messages and reaps ended processes. Each worker's link carries a state
 * with an optional deadline; messages, deaths and deadlines move it between running, restarting,
 * closing and gone. A death during closing ends the link, while other deaths lead to a respawn
 * until quick failures run out. Threaded mode shares the same states, but there a worker's exit
 * message stands in for the reaped process.
 */
#include "run/vassal.h"
#include "run/vassal_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "env/services_outage.h"
#include "hub/bg_client.h"
#include "infra/process.h"
#include "infra/resource_monitor.h"
#include "run/coverage_msg.h"
#include "scheduler/parallel.h"
#include "tracer/crash_handler.h"

namespace vorn::run {

using std::chrono::nanoseconds;
using Kind = WorkerLinkState::Kind;
using vassal_detail::voluntary;

namespace {

// A handle that polls readable once the process has exited; invalid when the kernel has none.
UniqueFd open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Called by number because the C library may have no wrapper for it. The handle becomes readable
  // when the process ends, which lets one poll wait for sockets and exits together.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  // Without a handle, an exit is still found: reaping runs after each completed poll, and the
  // drain interval bounds how long a poll waits.
  return UniqueFd();
}

std::string sig_text(int sig) {
  if (auto n = tracer::signal_name(sig)) return std::string(*n);
  return fmt::format("signal {}", sig);
}

std::string short_duration(nanoseconds d) { return format_duration_debug(d); }

}  // namespace

namespace vassal_detail {

// No event counts as involuntary. A voluntary end is respawned at once and does not count as a
// quick failure.
bool voluntary(const std::optional<db::RestartEvent>& e) {
  return e && (std::holds_alternative<db::restart::MemoryRecycleRequest>(e->reason) ||
               std::holds_alternative<db::restart::VoluntaryUptimeRecycle>(e->reason));
}

}  // namespace vassal_detail

// Doubles the wait with each quick failure after the first. With a 1 s base and a 10 s cap,
// failures 2, 3, 4 and 5 wait 1, 2, 4 and 8 s, and failure 6 would need 16 s and gets the cap. The
// first failure waits just the respawn delay, without floor or cap.
nanoseconds quick_failure_delay(uint32_t n, const VassalSettings& s) {
  if (n <= 1) return s.respawn_delay;
  const nanoseconds base = std::max(s.respawn_delay, s.backoff_floor);
  const uint32_t shift = n - 2;
  // A shift is limited to 31 bits, so a very large failure count gives a large factor instead of
  // one that wraps back to a small number.
  const uint64_t factor = shift >= 32 ? UINT32_MAX : uint64_t{1} << shift;
  // A zero base would divide by zero in the next step.
  if (base.count() <= 0) return std::min(base, s.backoff_cap);
  // Compares by division before multiplying, so the product below cannot overflow: cap / base <
  // factor already means that base * factor lies above the cap.
  if (static_cast<uint64_t>(s.backoff_cap.count()) / static_cast<uint64_t>(base.count()) < factor) return s.backoff_cap;
  return std::min(base * static_cast<int64_t>(factor), s.backoff_cap);
}

std::string_view link_state_name(Kind kind) {
  switch (kind) {
    case Kind::Running: return "Running";
    case Kind::RunningTest: return "RunningTest";
    case Kind::RestartPending: return "RestartPending";
    case Kind::RespawnAt: return "RespawnAt";
    case Kind::Finishing: return "Finishing";
    case Kind::Terminating: return "Terminating";
    case Kind::Killing: return "Killing";
    case Kind::Gone: return "Gone";
  }
  return "?";
}

// ---- the link ----

std::optional<Worker2VassalMsg> VassalWorkerLink::recv(const ChannelSettings& settings) {
  return recv_worker_msg(socket.get(), recv_buf, settings);
}

// Replaces any earlier event, so callers that must keep a reason the worker gave itself test
// last_restart first. An unknown cgroup figure is stored as 0, and the worker's own memory is the
// last sample taken while it was polled, since a dead process has none to read.
void VassalWorkerLink::record_death(db::RestartReason reason, std::optional<uint64_t> cgroup_bytes) {
  db::RestartEvent e;
  e.reason = std::move(reason);
  e.prev_total_rss_mb = cgroup_bytes ? static_cast<float>(static_cast<double>(*cgroup_bytes) / 1e6) : 0.0f;
  e.prev_own_rss_mb = last_rss_mb;
  last_restart = std::move(e);
}

// Builds the finished message that the worker can no longer send, with a timeout span and an empty
// coverage payload. The time is taken from the caller, so span end and elapsed time agree with the
// moment the time-out was noticed.
scheduler::TaskFinishedMsg VassalWorkerLink::timeout_result(const WorkerLinkState& state, std::string_view reporter,
                                                            nanoseconds elapsed, UtcTime wall,
                                                            std::string_view killed_by) {
  db::Span span;
  span.type = "test";
  span.name = state.test_name;
  span.id = state.task_id.id;
  span.result = span_result::kTimeout;
  // A negative elapsed time would put the start after the end; start and end then coincide and the
  // duration below is clamped to 0.
  span.start_time = elapsed.count() >= 0 ? wall - elapsed : wall;
  span.end_time = wall;
  span.elapsed = static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0));
  span.error = fmt::format("Test timeout after {}s, reported by {}",
                           std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), reporter);
  if (!killed_by.empty())
    span.error += fmt::format("; an earlier attempt's worker was killed by {} from outside", killed_by);
  std::vector<uint8_t> payload;
  try {
    payload = encode_worker_finished(
        WorkerFinishedMsg(wfin::Test{std::nullopt, encode_msg(CoverageMsg(cov::Empty{})), {},
                                     static_cast<uint32_t>(::getpid())}));
  } catch (const vorn::Error&) {
    vorn::fatal("encoding synthetic timeout payload");
  }
  return scheduler::TaskFinishedMsg{state.task_id, std::move(span), std::move(payload), false};
}

void VassalWorkerLink::send_timeout(hub::ClientConn& master, std::string_view reporter, VassalInstant now,
                                    UtcTime wall, std::string_view killed_by) {
  send_timeout_of(state, master, reporter, now, wall, killed_by);
}

// Takes the state as an argument because the test may be the link's current one or the copy kept
// in hung_test after a hang-up. It must be of kind RunningTest, the kind that has a time-out and a
// deadline to compute from.
void VassalWorkerLink::send_timeout_of(WorkerLinkState& test, hub::ClientConn& master, std::string_view reporter,
                                       VassalInstant now, UtcTime wall, std::string_view killed_by) const {
  vorn::check(test.kind == Kind::RunningTest, fmt::format("Worker #{} not running", worker_num));
  // The start is not stored, but it equals deadline - timeout. A test started at 100 s with a 30 s
  // limit has its deadline at 130 s; noticed at 131 s, it ran 131 + 30 - 130 = 31 s.
  const nanoseconds elapsed = now + test.timeout - test.deadline;
  scheduler::TaskFinishedMsg msg = timeout_result(test, reporter, elapsed, wall, killed_by);
  // The empty name marks the test as reported: a later hang-up does not save it and a later kill
  // is not put down to it. It has to follow the call above, which copies the name into the span.
  test.test_name.clear();
  // The master's own message type; a failed send is dropped.
  try {
    MsgWriter w;
    // The variant index is written by hand, so it must stay in step with the place of this
    // alternative in the master's message type.
    w.put_variant_index(1);
    w.put(VassalTaskFinished{worker_num, std::move(msg)});
    master.send(hub::Bytes(w.bytes()), true);
  } catch (const vorn::Error&) {
  }
}

// Signals the worker's whole process group, so children it started are reached too. Without a pid,
// as after reaping, it does nothing. A process that is already gone is no news and is not logged.
void VassalWorkerLink::signal_worker(int sig) const {
  if (!pid) return;
  const pid_t p = *pid;
  if (::kill(-p, sig) != 0 && errno != ESRCH)
    log::warn(kLogTarget, "Worker #{}: {} to process group {} failed: {}", worker_num, sig_text(sig), p,
              std::strerror(errno));
  // The negative pid above reaches just the group named after the worker. A worker that moved to
  // another group would miss the signal, so its present group is looked up and the worker is then
  // signalled by itself.
  const pid_t group = ::getpgid(p);
  if (group < 0) {
    if (errno != ESRCH)
      log::warn(kLogTarget, "Worker #{}: reading the process group of pid {} failed: {}", worker_num, p,
                std::strerror(errno));
    return;
  }
  if (group == p) return;
  log::warn(kLogTarget, "Worker #{}: pid {} left its process group for {}; sending {} to it directly", worker_num, p,
            group, sig_text(sig));
  if (::kill(p, sig) != 0)
    log::warn(kLogTarget, "Worker #{}: {} to pid {} failed: {}", worker_num, sig_text(sig), p, std::strerror(errno));
}

// ---- the vassal ----

VassalCore::VassalCore(std::shared_ptr<VassalProcess> process, std::shared_ptr<hub::ClientConnFactory> conn_factory,
                       std::unique_ptr<hub::ClientConn> master, std::shared_ptr<IForker> forker,
                       WorkerRange worker_range, bool already_closed, bool is_local)
    : process_(std::move(process)),
      conn_factory_(std::move(conn_factory)),
      master_(std::move(master)),
      forker_(std::move(forker)),
      settings_(process_->settings()),
      worker_range_(worker_range),
      already_closed_(already_closed),
      is_local_(is_local),
      next_memory_check_(VassalClock::now()) {
  if (settings_.threaded) {
    // Threads share one process and cannot give memory back by being restarted, so the limit is
    // put out of reach.
    memory_recycle_limit_ = UINT64_MAX;
  } else {
    const uint64_t max = infra::get_max_memory(settings_.cgroup_roots);
    // Takes 85 percent in two parts, because max * 85 could overflow for a huge limit. For 1050
    // this is 10 * 85 + 50 * 85 / 100 = 850 + 42 = 892.
    memory_recycle_limit_ = max / 100 * 85 + max % 100 * 85 / 100;
  }
}

VassalCore::~VassalCore() = default;

void VassalCore::set_worker_hooks(std::shared_ptr<WorkerHooks> hooks) {
  vorn::check(worker_hooks_ == nullptr, "Worker hooks already set");
  worker_hooks_ = std::move(hooks);
}

// A number without a link is a broken invariant, not a case for callers to handle; the links are
// expected to exist before messages or deaths are looked up here.
VassalWorkerLink& VassalCore::link(uint64_t n) {
  auto it = links_.find(n);
  vorn::check(it != links_.end(), fmt::format("message for unknown worker #{}", n));
  return it->second;
}

// An unreadable figure is returned as unknown, not as 0, so that callers can skip a memory
// decision instead of taking the node for empty.
std::optional<uint64_t> VassalCore::cgroup_memory() const {
  try {
    return infra::read_cgroup_memory_current(settings_.cgroup_roots);
  } catch (const vorn::Error& e) {
    log::debug(kLogTarget, "Cannot read cgroup memory: {}", e);
    return std::nullopt;
  }
}

// Returns to the caller in threaded mode, when the master had already closed, or when a pass asks
// to stop. Otherwise it finishes by ending the process itself with the honest status.
void VassalCore::run_loop() {
  if (already_closed_) {
    log::info(kLogTarget, "Vassal received already_closed from master, exiting without spawning workers");
    return;
  }
  if (nothing_collected_)
    log::info(kLogTarget, "No test collected, no worker forked; waiting for the master's close");
  else {
    // Few collected tests may need fewer workers than the node's range offers; without a known
    // count the full range is used. The end of the range is exclusive.
    const WorkerRange forked = collected_tests_ ? forked_workers(worker_range_, *collected_tests_) : worker_range_;
    if (forked.size() < worker_range_.size())
      log::info(kLogTarget, "{} tests collected: {} of the node's {} workers forked", *collected_tests_, forked.size(),
                worker_range_.size());
    for (uint64_t n = forked.first; n < forked.end; ++n) spawn(n);
  }
  log::info(kLogTarget, "all workers spawned, entering vassal loop, n={}", links_.size());
  auto monitor = infra::ResourceMonitor::create(std::chrono::seconds(30), settings_.cgroup_roots);
  try {
    monitor.update_cgroup_peak_mem();
  } catch (const vorn::Error& e) {
    // A fact of the host (cgroup v1, no memory controller), not an error of the run.
    log::debug(kLogTarget, "Cannot update cgroup peak mem: {}", e);
  }
  close_received_ = false;
  for (;;) {
    // With no links, as when nothing was collected, the first pass reports NoneAlive and control
    // goes straight to the wait for the master's close below.
    const Pass p = pass(VassalClock::now());
    if (p == Pass::Stop) return;
    if (p == Pass::NoneAlive) break;
    try {
      monitor.update_cgroup_peak_mem();
    } catch (const vorn::Error&) {
    }
  }
  // A Close sent together with the last workers' end may still be on its way.
  if (!close_received_ && !master_closed_) {
    // Without workers the master's close ends the vassal: the master may take long to get
    // there (analysis, the baseline save), and it ends the connection if it goes away.
    const auto until = VassalClock::now() + settings_.exit_grace;
    while (!close_received_ && !master_closed_ &&
           (nothing_collected_ ? !process_->termination_requested() : VassalClock::now() < until)) {
      // Waits at most one drain interval at a time, so the loop condition gets to look at the
      // termination request or the grace time between reads.
      hub::ReadResult r = master_->read(settings_.drain_interval);
      if (r.kind == hub::ReadResult::Kind::Closed) break;
      for (const auto& m : r.messages) {
        try {
          if (handle_master_message(m.span())) close_received_ = true;
        } catch (const vorn::Error& e) {
          log::error(kLogTarget, "Error decoding Sched2VassalMsg: {}", e);
          // Ends the wait through the loop condition. Without a received Close the exit status is
          // then 1.
          master_closed_ = true;
        }
      }
    }
  }
  monitor.log("");
  log::debug(kLogTarget, "Vassal #{}: No workers, exiting", settings_.node_index);
  // Threaded workers live in this process, so neither the kill nor the process exit below may
  // happen here.
  if (settings_.threaded) return;
  // The order matters: leftover workers die first, then the master connection flushes, then the
  // session closes, and the exit comes last because nothing after it would run.
  kill_remaining();
  // What is queued for the master (a last synthetic result) goes out before the process ends.
  try {
    master_->shutdown();
  } catch (const vorn::Error& e) {
    log::debug(kLogTarget, "Cannot shut the master connection down: {}", e);
  }
  process_->close_session();
  process_->exit_process(honest_status());
}

int VassalCore::honest_status() const {
  // Stopped by a signal of its own (a CI's SIGTERM): never a clean end, whatever Close the
  // master sent as the workers went.
  if (process_->termination_requested()) return 1;
  // Success needs a Close from the master, a good collection and a node that kept its main worker.
  // Workers that all ended without a Close therefore give 1.
  return (close_received_ || already_closed_) && collect_ok_ && !node_failed_ ? 0 : 1;
}

// Catches workers that were given up while their process still existed, since a Gone link can keep
// its pid.
void VassalCore::kill_remaining() {
  for (auto& [n, l] : links_) {
    if (!l.pid) continue;
    // Only while the leader is unreaped does the group id still name our worker's group.
    ::kill(-*l.pid, SIGKILL);
    int status = 0;
    // Does not block on a process that is slow to die; such a worker keeps its pid entry.
    if (::waitpid(*l.pid, &status, WNOHANG) == *l.pid) {
      pids_.erase(*l.pid);
      l.pid.reset();
    }
  }
}

// One turn of the loop. Deadlines come before the poll because they set its time-out, and worker
// messages come before reaping and hang-ups so that a worker's last words count before its end is
// judged. Stop means that the master could not be read or understood; NoneAlive means that each
// link is Gone.
VassalCore::Pass VassalCore::pass(VassalInstant now) {
  nanoseconds poll_wait = settings_.drain_interval;
  std::vector<pollfd> fds;
  polled_.clear();
  std::vector<uint64_t> respawn;
  bool alive = false;
  for (auto& [n, l] : links_) {
    // Sampled while the process lives, because record_death needs the figure after it has gone. A
    // failed read keeps the previous sample.
    if (!settings_.threaded && l.pid && l.state.polled()) {
      try {
        l.last_rss_mb = static_cast<float>(infra::read_process_rss_kb(*l.pid, settings_.proc_roots)) / 1024.0f;
      } catch (const vorn::Error& e) {
        log::debug(kLogTarget, "Cannot read worker #{} rss: {}", n, e);
      }
    }
    if (l.state.has_deadline() && l.state.deadline < now) deadline_action(l, now, respawn);
    // Reads the state anew, since deadline_action may just have set a new deadline. The wait is
    // held at 0 or more because poll takes a negative time-out as waiting for ever.
    if (l.state.has_deadline()) poll_wait = std::min(poll_wait, std::max(l.state.deadline - now, nanoseconds(0)));
    if (l.state.polled() && l.socket) {
      // Sockets go in first and in step with polled_, so fds[i] belongs to worker polled_[i] for
      // each i below n_sockets. Exit handles and the master come after them.
      fds.push_back({l.socket.get(), POLLIN, 0});
      polled_.push_back(n);
    }
    if (l.state.kind != Kind::Gone) alive = true;
  }
  // Spawning waits until the walk over the links is over. The pass then starts again, so the new
  // workers' sockets are part of the next poll.
  if (!respawn.empty()) {
    for (uint64_t n : respawn) spawn(n);
    return Pass::Continue;
  }
  if (!alive) return Pass::NoneAlive;
  const size_t n_sockets = fds.size();
  if (!settings_.threaded) {
    // A handle of a reaped process stays readable and would end each poll at once; it would also
    // stand for the wrong process if the pid were used again.
    std::erase_if(exit_fds_, [&](const auto& kv) { return !pids_.contains(kv.first); });
    for (const auto& [pid, n] : pids_) {
      auto it = exit_fds_.find(pid);
      // An invalid handle is kept as well, so a kernel without support is asked once per pid and
      // not in each pass.
      if (it == exit_fds_.end()) it = exit_fds_.emplace(pid, open_exit_fd(pid)).first;
      if (it->second) fds.push_back({it->second.get(), POLLIN, 0});
    }
  }
  // The master's Close (an interrupted run's above all) wakes the poll, not its time-out.
  std::optional<size_t> master_at;
  if (!close_received_ && !master_closed_) {
    if (const int fd = master_->ready_fd(); fd >= 0) {
      master_at = fds.size();
      fds.push_back({fd, POLLIN, 0});
    }
  }
  // Rounds up: 0.4 ms left would otherwise become 0, and the loop would spin without waiting until
  // the deadline passed.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(poll_wait).count();
  const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
  if (rc < 0 && errno != EINTR) vorn::fatal(fmt::format("Cannot poll vassal handles: {}", std::strerror(errno)));
  // The signal may have woken another thread of the process instead of the poll, so the flag
  // is looked at after every poll; the workers are told once.
  if (!termination_handled_ && process_->termination_requested()) {
    interrupt_workers(VassalClock::now());
    return Pass::Continue;
  }
  // An interrupted poll leaves no results to use, so the next pass polls again.
  if (rc < 0) return Pass::Continue;
  const VassalInstant t = VassalClock::now();
  // The master first: its Close explains the worker hang-ups that come with it.
  if (master_at && fds[*master_at].revents != 0 && !read_master(t)) return Pass::Stop;
  if (t >= next_memory_check_) request_restarts(t);
  // A socket can show data and hang-up together. Reading first saves messages sent just before the
  // worker closed; hang-ups are handled in a second loop after reaping.
  for (size_t i = 0; i < n_sockets; ++i) {
    if ((fds[i].revents & POLLIN) == 0) continue;
    VassalWorkerLink& l = link(polled_[i]);
    try {
      while (auto msg = l.recv()) handle_worker_msg(l.worker_num, std::move(*msg), VassalClock::now());
    } catch (const ChannelBroken& e) {
      log::warn(kLogTarget, "Worker #{}: failed to read message: {}", l.worker_num, e);
      // A broken channel cannot deliver further messages, so it is treated like a closed socket.
      // Other errors below are logged and leave the link as it is.
      hang_up(l, VassalClock::now());
    } catch (const vorn::Error& e) {
      log::warn(kLogTarget, "Worker #{}: failed to read message: {}", l.worker_num, e);
    }
  }
  if (!settings_.threaded) reap(VassalClock::now());
  for (size_t i = 0; i < n_sockets; ++i) {
    if ((fds[i].revents & (POLLERR | POLLHUP)) == 0) continue;
    VassalWorkerLink& l = link(polled_[i]);
    // Reading or reaping above may have moved the link on, so the hang-up applies just to a link
    // that is still polled.
    if (l.state.polled()) hang_up(l, VassalClock::now());
  }
  // Picks up what arrived during this pass, and is the pass's one read of the master when the
  // connection has no descriptor to poll.
  if (!close_received_ && !master_closed_ && !read_master(VassalClock::now())) return Pass::Stop;
  return Pass::Continue;
}

// A closed socket is not yet a death: the link waits in RestartPending for the process to be
// reaped, and is killed if that takes longer than the grace time.
void VassalCore::hang_up(VassalWorkerLink& l, VassalInstant now) {
  if (!l.state.polled()) return;
  // Not for the console: a worker whose master connection the master closed (the run's end,
  // an interrupted run's above all) exits this way before the master's Close reaches the
  // vassal; a real death is reported when the worker is reaped.
  if (!voluntary(l.last_restart) && !termination_handled_)
    log::info(kLogTarget, "Worker #{} closed socket without exit or signal", l.worker_num);
  // The next line overwrites the state, so the test is saved for reap, which may learn only later
  // that it timed out or was killed. An empty name means no test, or one already reported.
  if (!l.state.test_name.empty() && l.pid) l.hung_test = l.state;
  l.state = WorkerLinkState::at(Kind::RestartPending, now + settings_.kill_grace);
}

// Takes the next step for a link whose deadline has passed. A closing process goes from Finishing
// through SIGTERM to Terminating, through SIGKILL to Killing, and then to Gone, with one grace
// time between steps. Respawns are handed back to the caller, which is still walking the links.
void VassalCore::deadline_action(VassalWorkerLink& l, VassalInstant now, std::vector<uint64_t>& respawn) {
  const uint64_t n = l.worker_num;
  const std::string pid_text = l.pid ? std::to_string(*l.pid) : "none";
  auto tree = [&] { return l.pid ? infra::describe_process_tree(static_cast<uint32_t>(*l.pid), settings_.proc_roots) : std::string(); };
  switch (l.state.kind) {
    case Kind::RunningTest: {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(l.state.timeout).count();
      log::warn(kLogTarget, "Vassal detected test timeout on worker #{}: {}, timeout={}s, killing", n,
                l.state.test_name, secs);
      // Copied now because the state is replaced before the restart reason is fully dealt with.
      const nanoseconds limit = l.state.timeout;
      // The result goes out before the signal, so that the master learns of the time-out
      // ahead of the worker's hang-up, which it would count as a disconnect of the test.
      l.send_timeout(*master_, "vassal", now,
                     std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()),
                     killed_by(l.state.task_id));
      l.signal_worker(SIGTERM);
      if (settings_.threaded) {
        // A thread cannot be killed: the result is in, the thread goes on.
        l.state = WorkerLinkState{};
        return;
      }
      // Recorded before the process ends, so that reap finds a reason and does not take our own
      // signal for a kill from outside.
      l.record_death(db::restart::TestTimeout{limit}, cgroup_memory());
      l.state = WorkerLinkState::at(Kind::RestartPending, now + settings_.kill_grace);
      return;
    }
    case Kind::RestartPending:
      if (settings_.threaded) {
        // The thread dropped its end without saying it ended.
        handle_dead_worker(n, "closed its channel", now);
        return;
      }
      // The state stays RestartPending, so SIGKILL is sent again after each further grace time
      // until the worker is reaped and can be respawned.
      l.state.deadline = now + settings_.kill_grace;
      log::warn(kLogTarget,
                "Worker #{} did not exit for its restart in time, sending SIGKILL, pid={}, process tree:\n{}", n,
                pid_text, tree());
      l.signal_worker(SIGKILL);
      return;
    case Kind::RespawnAt:
      // The state is left for spawn to replace.
      respawn.push_back(n);
      return;
    case Kind::Finishing:
      if (!settings_.threaded) {
        log::warn(kLogTarget, "Worker #{} did not exit gracefully, sending SIGTERM, pid={}", n, pid_text);
        l.signal_worker(SIGTERM);
      }
      l.state = WorkerLinkState::at(Kind::Terminating, now + settings_.kill_grace);
      return;
    case Kind::Terminating:
      if (settings_.threaded) {
        log::error(kLogTarget, "Worker thread didnt exit on time: #{}", n);
        l.state = WorkerLinkState::at(Kind::Gone, now);
        check_main_worker(l, now);
        return;
      }
      // A worker the vassal interrupted (the run was cut short) is the user's doing: no console news.
      log::log(termination_handled_ ? log::Level::Debug : log::Level::Warning, kLogTarget,
               "Killing worker #{} brutally, did not go down in time, pid={}, process tree:\n{}", n, pid_text, tree());
      l.signal_worker(SIGKILL);
      l.state = WorkerLinkState::at(Kind::Killing, now + settings_.kill_grace);
      return;
    case Kind::Killing:
      log::warn(kLogTarget, "Worker #{} not reaped {} after SIGKILL, abandoning it, pid={}, process tree:\n{}", n,
                short_duration(settings_.kill_grace), pid_text, tree());
      // The pid is kept, so a late exit can still be reaped, and the final clean-up tries once
      // more.
      l.state = WorkerLinkState::at(Kind::Gone, now);
      check_main_worker(l, now);
      return;
    case Kind::Running:
    case Kind::Gone:
      return;
  }
}

// Asks workers to restart but forces none. A worker that is ready answers with OfferRestart,
// memory is checked again, and ConfirmRestart follows if it is still over the limit.
void VassalCore::request_restarts(VassalInstant now) {
  const auto used = cgroup_memory();
  if (!used) {
    next_memory_check_ = now + settings_.memory_recheck;
    return;
  }
  // The next check is not put off here, so below the limit memory is read again in the next pass.
  // The recheck delay applies after a failed read or a round of requests.
  if (*used < memory_recycle_limit_) return;
  next_memory_check_ = now + settings_.memory_recheck;
  log::info(kLogTarget, "Memory {:.0f} MB above recycle limit {:.0f} MB, requesting worker restarts",
            static_cast<double>(*used) / 1e6, static_cast<double>(memory_recycle_limit_) / 1e6);
  for (auto& [n, l] : links_) {
    if (l.state.kind == Kind::RespawnAt || l.state.kind == Kind::Gone) continue;
    // A worker that has just started has little to give back, and restarting it again would cost
    // more than it frees.
    if (now - l.spawned_at < settings_.min_uptime_for_voluntary_restart) continue;
    try {
      send(l.socket.get(), Vassal2WorkerMsg(v2w::RequestRestart{}));
    } catch (const vorn::Error& e) {
      log::debug(kLogTarget, "Cannot send restart request to worker #{}: {}", n, e);
    }
  }
}

// Applies one worker message to its link. It serves live sockets as well as the remains read after
// an exit, so it may run for a process that has already ended.
void VassalCore::handle_worker_msg(uint64_t n, Worker2VassalMsg msg, VassalInstant now) {
  VassalWorkerLink& l = link(n);
  if (auto* started = std::get_if<w2v::TestStarted>(&msg)) {
    std::optional<nanoseconds> timeout = started->timeout;
    // A test whose worker was killed earlier runs under a tighter limit. If that limit is 60 s, a
    // test with none or with 300 s gets 60 s, while one with 30 s keeps its own.
    if ((!timeout || *timeout > settings_.killed_retry_timeout) && !started->test_id.empty() &&
        !killed_by(started->task_id).empty()) {
      timeout = settings_.killed_retry_timeout;
      log::info(kLogTarget, "Worker #{}: {} runs again after its worker was killed, time-out {}", n,
                started->test_id, short_duration(*timeout));
    }
    // Without a time-out the state has no deadline, yet the task and name are still stored below
    // so that a kill can be traced to the test.
    WorkerLinkState s = timeout ? WorkerLinkState::at(Kind::RunningTest, now + *timeout) : WorkerLinkState{};
    s.task_id = started->task_id;
    s.test_name = std::move(started->test_id);
    if (timeout) s.timeout = *timeout;
    l.state = std::move(s);
  } else if (auto* exiting = std::get_if<w2v::Exiting>(&msg)) {
    const Kind before = l.state.kind;
    // A thread's error end is a death like a process's; while closing it is just the end.
    const bool error_end = settings_.threaded && exiting->reason.rfind("error", 0) == 0 &&
                           (before == Kind::Running || before == Kind::RunningTest || before == Kind::RestartPending);
    // Lets check_main_worker tell a main worker that ran out of work from one that was lost.
    l.finished_work = exiting->reason == "no more work";
    if (!error_end) l.state = WorkerLinkState::at(Kind::Finishing, now + settings_.exit_grace);
    size_t active = 0;
    for (const auto& [_, o] : links_) {
      const Kind s = o.state.kind;
      active += s == Kind::Running || s == Kind::RunningTest || s == Kind::RestartPending || s == Kind::RespawnAt;
    }
    log::debug(kLogTarget, "Worker #{} permanently finished: {}, {}/{} left", n, exiting->reason, active, links_.size());
    // A thread's Exiting is its end.
    if (settings_.threaded) {
      if (error_end) {
        l.record_death(db::restart::Exited{1}, std::nullopt);
        // Leaves the closing states, as handle_dead_worker would otherwise mark the link Gone
        // instead of respawning it.
        l.state = WorkerLinkState{};
      }
      handle_dead_worker(n, error_end ? "died" : "finished", now);
    }
  } else if (std::holds_alternative<w2v::Crashed>(msg)) {
    log::warn(kLogTarget, "Worker #{} reported crash", n);
    // The signal is not known yet; 0 is a placeholder that reap replaces with the one from the
    // wait status.
    l.record_death(db::restart::ReportedSignal{0}, cgroup_memory());
    l.state = WorkerLinkState::at(Kind::RestartPending, now + settings_.kill_grace);
  } else if (std::holds_alternative<w2v::OfferRestart>(msg)) {
    const auto used = cgroup_memory();
    if (!used) return;
    // Other workers may have restarted since the request, so an offer is taken up just while
    // memory is still at or over the limit.
    if (*used < memory_recycle_limit_) {
      log::debug(kLogTarget, "Worker #{} ready to restart, memory back under limit", n);
      return;
    }
    log::info(kLogTarget, "Worker #{} restarting to reclaim memory, used={:.0f} MB", n,
              static_cast<double>(*used) / 1e6);
    try {
      send(l.socket.get(), Vassal2WorkerMsg(v2w::ConfirmRestart{}));
    } catch (const vorn::Error& e) {
      log::warn(kLogTarget, "Cannot confirm restart to worker #{}: {}", n, e);
    }
  } else if (auto* restarting = std::get_if<w2v::Restarting>(&msg)) {
    // Kept until the process is reaped, where a voluntary reason leads to an immediate respawn.
    l.last_restart = restarting->event;
  }
}

// Empties the socket without waiting for a poll. After an exit a read error is expected and is
// logged at a lower level.
void VassalCore::drain(VassalWorkerLink& l, VassalInstant now, bool after_exit) {
  if (!l.socket) return;
  try {
    while (auto msg = l.recv()) handle_worker_msg(l.worker_num, std::move(*msg), now);
  } catch (const vorn::Error& e) {
    if (after_exit)
      log::debug(kLogTarget, "Worker #{}: failed to read message after exit: {}", l.worker_num, e);
    else
      log::warn(kLogTarget, "Worker #{}: failed to read message: {}", l.worker_num, e);
  }
}

// Collects ended workers and decides what their end means. It works on a copy because entries are
// erased from pids_ along the way.
void VassalCore::reap(VassalInstant now) {
  // Only our recorded workers: the pytest process may have children of its own.
  std::vector<std::pair<pid_t, uint64_t>> recorded(pids_.begin(), pids_.end());
  for (const auto& [pid, n] : recorded) {
    siginfo_t info{};
    // WNOWAIT looks at the exit without consuming it, so the pid stays reserved until the group
    // has been killed. The real wait follows below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == ECHILD) {
        // Someone else reaped it; what it ended with is unknown.
        log::warn(kLogTarget, "Worker #{}: pid {} is no longer our child", n, pid);
        pids_.erase(pid);
        VassalWorkerLink& l = link(n);
        l.pid.reset();
        if (!l.last_restart) l.record_death(db::restart::Exited{-1}, cgroup_memory());
        handle_dead_worker(n, "died", now);
        continue;
      }
      vorn::fatal(fmt::format("Cannot waitpid(): {}", std::strerror(errno)));
    }
    // With WNOHANG, success and a zero pid mean that the worker is still running.
    if (info.si_pid == 0) continue;
    // The zombie still holds the id, so the group is still the worker's: end what it left.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pids_.erase(pid);
    VassalWorkerLink& l = link(n);
    l.pid.reset();
    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      log::debug(kLogTarget, "Worker #{} exited with status {}", n, code);
      log_status();
      // A Restarting or Crashed message may still sit in the socket, and it must be read before a
      // plain exit is recorded as the reason.
      drain(l, now, true);
      if (!l.last_restart) l.record_death(db::restart::Exited{code}, cgroup_memory());
      WorkerLinkState* test = running_test(l);
      // Status 187 is how a worker reports that it ended over a test time-out. The result is sent
      // here because the vassal's own deadline had not fired, and a test without a time-out is
      // passed over.
      if (!close_received_ && code == 187 && test != nullptr && test->kind == Kind::RunningTest) {
        log::warn(kLogTarget, "Worker #{} reported timeout, current_test={} timeout={}s", n, test->test_name,
                  std::chrono::duration_cast<std::chrono::seconds>(test->timeout).count());
        l.send_timeout_of(*test, *master_, "worker exit", now,
                          std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()),
                          killed_by(test->task_id));
      }
      // The copy belongs to the ended process; left in place, it could be blamed on the next
      // worker of this link.
      l.hung_test.reset();
      handle_dead_worker(n, "died", now);
    } else if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      log::info(kLogTarget, "Worker #{} killed by signal {}", n, sig_text(sig));
      log_status();
      // Neither sent by us nor a crash the worker reported: the master sends the test again
      // (a worker the OOM killer ended), which then runs under a time-out, and a failure of it
      // names the signal.
      if (const WorkerLinkState* test = running_test(l);
          !l.last_restart && !close_received_ && test != nullptr && !test->test_name.empty()) {
        log::warn(kLogTarget, "Worker #{} killed by {} while running {}", n, sig_text(sig), test->test_name);
        // Read by killed_by: the next run of this task gets the shorter limit, and a time-out of
        // it names the signal.
        killed_tests_[test->task_id.id] = sig_text(sig);
      }
      l.hung_test.reset();
      // Must come after the check above, which takes an empty last_restart as the sign of a kill
      // from outside.
      if (!l.last_restart)
        l.record_death(db::restart::UncaughtSignal{sig}, cgroup_memory());
      else if (auto* rs = std::get_if<db::restart::ReportedSignal>(&l.last_restart->reason))
        rs->signal = sig;
      handle_dead_worker(n, "killed by " + sig_text(sig), now);
    } else {
      log::error(kLogTarget, "Unexpected waitpid result: {}", status);
      return;
    }
  }
}

// Finds the test a dead worker was on, whether its exit or its hang-up was seen first. The pointer
// leads into the link and must not be used after the state or hung_test changes; null means that
// the link was in another phase.
WorkerLinkState* VassalCore::running_test(VassalWorkerLink& l) {
  if (l.state.kind == Kind::Running || l.state.kind == Kind::RunningTest) return &l.state;
  if (l.state.kind == Kind::RestartPending && l.hung_test) return &*l.hung_test;
  return nullptr;
}

// An empty result means that no kill is known for the task. The view points into killed_tests_ and
// does not own its text.
std::string_view VassalCore::killed_by(const scheduler::TaskId& id) const {
  auto it = killed_tests_.find(id.id);
  return it != killed_tests_.end() ? std::string_view(it->second) : std::string_view();
}

// Chooses between Gone and a respawn once a worker has ended. The reason text is just for the log;
// the choice rests on the link's state, last_restart and uptime.
void VassalCore::handle_dead_worker(uint64_t n, std::string_view reason, VassalInstant now) {
  VassalWorkerLink& l = link(n);
  const Kind s = l.state.kind;
  // These states mean that the worker was meant to end, so it is not replaced.
  if (s == Kind::Finishing || s == Kind::Terminating || s == Kind::Killing || s == Kind::Gone) {
    l.state = WorkerLinkState::at(Kind::Gone, now);
    check_main_worker(l, now);
    return;
  }
  // Comes before the uptime check, so a planned restart soon after spawn is no quick failure. It
  // leaves the count as it is.
  if (voluntary(l.last_restart)) {
    l.state = WorkerLinkState::at(Kind::RespawnAt, now);
    return;
  }
  if (now - l.spawned_at < settings_.quick_failure_window) {
    const uint32_t q = l.quick_failures + 1;
    l.quick_failures = q;
    // With a limit of 3, the first two quick deaths are respawned after a delay and the third
    // gives the worker up.
    if (q >= settings_.max_quick_failures) {
      log::warn(kLogTarget, "Worker #{} {} {} times within {} of spawn -- giving up", n, reason, q,
                short_duration(settings_.quick_failure_window));
      l.state = WorkerLinkState::at(Kind::Gone, now);
      check_main_worker(l, now);
      return;
    }
    const nanoseconds delay = quick_failure_delay(q, settings_);
    log::debug(kLogTarget, "Worker #{} quick failure #{} ({}), deferring restart by {}", n, q, reason,
               short_duration(delay));
    l.state = WorkerLinkState::at(Kind::RespawnAt, now + delay);
    return;
  }
  // A worker that outlived the window clears the count, so failures far apart do not add up.
  l.quick_failures = 0;
  l.state = WorkerLinkState::at(Kind::RespawnAt, now + settings_.respawn_delay);
}

void VassalCore::check_main_worker(const VassalWorkerLink& l, VassalInstant now) {
  // Main-only and node-mutex work runs on the main worker alone: without it the node can
  // never finish its share, so it stops instead of waiting for ever.
  if (close_received_ || l.finished_work) return;
  // The first worker of each node is its main worker: with 4 per node these are 0, 4, 8 and so on.
  // A setting of 0 is raised to 1 to avoid a remainder by zero.
  if (l.worker_num % std::max<uint64_t>(settings_.workers_per_node, 1) != 0) return;
  if (node_failed_) return;
  // Also turns the exit status to 1, even if a Close arrives later.
  node_failed_ = true;
  log::error(kLogTarget, "Worker #{} (the node's main worker) is gone before the master closed, closing the node",
             l.worker_num);
  close_workers(now);
}

// Runs once per vassal. Unlike close_workers it signals the workers and gives them the shorter
// path, straight to Terminating.
void VassalCore::interrupt_workers(VassalInstant now) {
  if (termination_handled_) return;
  termination_handled_ = true;
  // The run was cut short: what this process still sends to the services gets a moment, not
  // the daemon's pace (the master waits for this process to end).
  env::set_services_deadline(std::chrono::steady_clock::now() + settings_.stopping_services_time);
  for (auto& [n, l] : links_) {
    const Kind s = l.state.kind;
    // No process exists to signal, so the pending respawn is cancelled. The test below uses the
    // kind read before this change.
    if (s == Kind::RespawnAt) l.state = WorkerLinkState::at(Kind::Gone, now);
    if (s == Kind::RespawnAt || s == Kind::Gone) continue;
    // Workers already in Terminating or Killing get the signal too but keep their deadline, so an
    // interrupt cannot delay their end.
    l.signal_worker(SIGINT);
    if (s != Kind::Terminating && s != Kind::Killing)
      l.state = WorkerLinkState::at(Kind::Terminating, now + settings_.kill_grace);
  }
}

// Sends nothing itself: it sets deadlines, and deadline_action escalates if a worker does not
// leave by then. Moving RestartPending to Terminating also makes the coming death final, so no
// replacement is started.
void VassalCore::close_workers(VassalInstant now) {
  for (auto& [n, l] : links_) {
    switch (l.state.kind) {
      case Kind::Running:
      case Kind::RunningTest: l.state = WorkerLinkState::at(Kind::Finishing, now + settings_.exit_grace); break;
      case Kind::RestartPending: l.state = WorkerLinkState::at(Kind::Terminating, now + settings_.exit_grace); break;
      case Kind::RespawnAt: l.state = WorkerLinkState::at(Kind::Gone, now); break;
      default: break;
    }
  }
}

// Reads without waiting until nothing is left or the master has closed. False asks the caller to
// stop at once, after a read or decoding error; a closed connection returns true, so the workers
// still get their time to end.
bool VassalCore::read_master(VassalInstant now) {
  bool closed_now = false;
  for (;;) {
    hub::ReadResult r;
    try {
      r = master_->read(nanoseconds(0));
    } catch (const vorn::Error& e) {
      if (process_->termination_requested())
        log::debug(kLogTarget, "Master connection read error but session is already terminated, shutting down: {}", e);
      else
        log::error(kLogTarget, "Error reading message from master, shutting down: {}", e);
      return false;
    }
    if (r.kind == hub::ReadResult::Kind::Timeout) break;
    if (r.kind == hub::ReadResult::Kind::Closed) {
      if (!closed_now) {
        log::warn(kLogTarget, "Master connection closed unexpectedly, stopping all workers");
        close_workers(now);
      }
      // Reading a closed connection again only repeats the warning.
      master_closed_ = true;
      break;
    }
    for (const auto& m : r.messages) {
      try {
        if (handle_master_message(m.span())) {
          // A thread cannot be interrupted: threaded workers end their test as at any close.
          if (master_interrupted_ && !settings_.threaded)
            interrupt_workers(now);
          else
            close_workers(now);
          // Noted here but published in close_received_ after the loop, so the rest of this batch
          // is still handled.
          closed_now = true;
        }
      } catch (const vorn::Error& e) {
        log::error(kLogTarget, "Error decoding Sched2VassalMsg: {}", e);
        return false;
      }
    }
    if (closed_now) break;
  }
  if (closed_now) close_received_ = true;
  return true;
}

// For the debug log alone. The tokill group takes each state that is neither running nor Gone, so
// a worker waiting for its respawn is listed there too.
void VassalCore::log_status() const {
  size_t dead = 0;
  std::vector<std::string> active, tokill;
  for (const auto& [n, l] : links_) {
    const Kind s = l.state.kind;
    if (s == Kind::Gone)
      ++dead;
    else if (s == Kind::Running || s == Kind::RunningTest)
      active.push_back(std::to_string(n));
    else
      tokill.push_back(std::to_string(n));
  }
  log::debug(kLogTarget, "vassal status: dead={}, active: {}:{}, tokill: {}:{}", dead, active.size(),
             fmt::join(active, ","), tokill.size(), fmt::join(tokill, ","));
}

}  // namespace vorn::run
