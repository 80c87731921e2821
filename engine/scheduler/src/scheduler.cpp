#include "scheduler/scheduler.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "env/services_outage.h"

namespace vorn::scheduler {

namespace {

class RealClock final : public SchedClock {
 public:
  Mono now() override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() override { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }
};

bool is_failure(SpanResult r) {
  return r == SpanResult::Failed || r == SpanResult::Error || r == SpanResult::InternalError ||
         r == SpanResult::Timeout;
}
bool is_pass(SpanResult r) {
  return r == SpanResult::Ok || r == SpanResult::XPass || r == SpanResult::XFail || r == SpanResult::OkFlaky;
}

ReportGroup group_of(const TaskDef& d) {
  if (d.select.n_baselines == 0) return ReportGroup::New;
  return d.select.selected ? ReportGroup::Selected : ReportGroup::Redundant;
}

uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t as_nanos(nanoseconds d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

nanoseconds saturating_add(nanoseconds total, uint64_t add) {
  const uint64_t room = static_cast<uint64_t>(INT64_MAX) - as_nanos(total);
  return add >= room ? nanoseconds(INT64_MAX) : total + nanoseconds(static_cast<int64_t>(add));
}

}  // namespace

std::shared_ptr<SchedClock> SchedClock::real() { return std::make_shared<RealClock>(); }

Scheduler::~Scheduler() = default;

std::unique_ptr<Scheduler> Scheduler::create(SchedulerArgs args) {
  std::unique_ptr<Scheduler> s(new Scheduler());
  s->clock_ = args.clock ? std::move(args.clock) : SchedClock::real();
  const Mono now = s->clock_->now();
  s->start = now;
  s->next_status_log = now + args.settings.status_log_interval;
  s->next_status_save = now + args.settings.status_save_interval;
  s->last_progress_line = now;
  try {
    s->db_.emplace(api::ChClientSync::create(args.db));
  } catch (const vorn::Error&) {
    try {
      throw vorn::Error::wrap("cannot create DB client for scheduler");
    } catch (const vorn::Error&) {
      throw Error::other();
    }
  }
  std::string base = args.public_url;
  if (base.empty()) {
    base = args.env.web_addr;
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  s->job_url = fmt::format("{}/jobs/{}", base, args.job.id);
  s->settings = args.settings;
  s->parallel = args.parallel;
  s->save_to_db = args.env.typ != env::EnvType::Offline;
  s->env = std::move(args.env);
  s->job = std::move(args.job);
  s->alloc = std::move(args.alloc);
  s->hub_ = std::move(args.hub);
  s->seams_ = std::move(args.seams);
  return s;
}

WorkerLink* Scheduler::find_link(uint64_t worker) {
  if (worker < by_number_.size()) return by_number_[worker];
  auto it = workers.find(worker);
  return it == workers.end() ? nullptr : &it->second;
}

WorkerLink& Scheduler::link(uint64_t worker) {
  WorkerLink* l = find_link(worker);
  if (l == nullptr) fatal(fmt::format("unknown worker #{}", worker));
  return *l;
}

void Scheduler::add_worker(uint64_t worker, ClientType type) {
  WorkerLink& l = workers.insert_or_assign(worker, WorkerLink::create(worker, start, type)).first->second;
  // Direct look-up for the job's own numbers; numbers beyond them stay in the map only.
  if (worker < kDirectLinks) {
    if (by_number_.size() <= worker) by_number_.resize(worker + 1, nullptr);
    by_number_[worker] = &l;
  }
}

bool Scheduler::drop_absent_worker(uint64_t worker) {
  auto it = workers.find(worker);
  if (it == workers.end() || it->second.state != WorkerState::NotConnected || it->second.unfinished_items() > 0)
    return false;
  if (worker < by_number_.size()) by_number_[worker] = nullptr;
  workers.erase(it);
  work_requests.erase(worker);
  return true;
}

void Scheduler::stage_task(Task* task) {
  for (const Subtask& s : task->subtasks) {
    SelectResultGroup& g = report.group(group_of(*s.def));
    if (task_defs.insert(s.def).second) {
      ++g.n_expected;
      ++report.n_total;
    } else {
      ++g.n_pending_retry;
      ++g.n_total_retries;
    }
  }
  staged[static_cast<size_t>(task->def->queue)].push_back(task);
  request_reconcile();
}

void Scheduler::finish_init() {
  if (!report.run_start_time) {
    const UtcTime now = clock_->utc_now();
    report.run_start_time = now;
    const nanoseconds since = now - job.start_time;
    report.eta = std::max(since, nanoseconds(0)) + estimated_duration;
  }
  if (!init_done) init_done = clock_->now();
  for (uint64_t v = 0; v < parallel.node_count; ++v) reconcile_vassal(v);
}

void Scheduler::request_reconcile() {
  if (!reconcile_deadline) reconcile_deadline = clock_->now() + settings.rebalance_delay;
}

std::optional<nanoseconds> Scheduler::until_reconcile() const {
  if (!reconcile_deadline) return std::nullopt;
  return std::max(*reconcile_deadline - clock_->now(), nanoseconds(0));
}

void Scheduler::handle_work_request(uint64_t worker, uint64_t finished) {
  WorkerLink& l = link(worker);
  if (l.state == WorkerState::WorkSent) {
    log::debug(kLogTarget, "Worker #{} requested work that was already sent, last_finished={} < sent_pos={}", worker,
               finished, l.current_queue().sent_pos);
    return;
  }
  l.state = WorkerState::RequestedWork;
  l.steal_pending = false;
  work_requests.insert(worker);
  request_reconcile();
  // Work already planned for it needs no planning pass: it goes out at once (its first batch
  // after the hello, above all). Anything else (staged work, stealing) waits for the pass.
  const uint64_t wpn = std::max<uint64_t>(parallel.workers_per_node, 1);
  if (worker < parallel.node_count * wpn && l.sendable()) reconcile_vassal(worker / wpn);
}

void Scheduler::register_tasks(uint64_t worker, std::span<Task* const> tasks) {
  for (Task* t : tasks) {
    for (size_t i = 0; i < t->subtasks.size(); ++i) {
      const TaskId& id = t->subtasks[i].item.task_id;
      if (!subtasks.try_emplace(id, SubtaskRef{t, i, true}).second)
        fatal(fmt::format("task id {} is registered twice", id));
      task_defs.insert(t->subtasks[i].def);
      ++n_unfinished;
    }
  }
  WorkerLink& l = link(worker);
  for (Task* t : tasks) append_planned(l.queue(t->def->queue), std::span<Task* const>(&t, 1));
}

void Scheduler::add_worker_tasks(uint64_t worker, std::span<Task* const> tasks) {
  register_tasks(worker, tasks);
  // Dispatched tasks are no longer staged: the run cannot end while any are.
  absl::flat_hash_set<const Task*> sent(tasks.begin(), tasks.end());
  for (auto& list : staged) std::erase_if(list, [&](const Task* t) { return sent.contains(t); });
}

uint8_t Scheduler::refresh_vassal_state(uint64_t node) {
  const uint64_t wpn = parallel.workers_per_node;
  const uint64_t first = node * wpn;
  uint8_t state = 0;
  if (WorkerLink* m = find_link(first)) {
    const WorkerQueue& nm = m->queue(QueueId::NodeMutex);
    if (nm.pos < nm.items.size() || m->steal_pending) state = 1;
  }
  if (state == 0) {
    for (uint64_t w = first; w < first + wpn; ++w) {
      const WorkerLink* l = find_link(w);
      if (l != nullptr && (l->state == WorkerState::WorkSent || l->state == WorkerState::Active) &&
          l->current != QueueId::NodeMutex && l->queue(l->current).pos < l->queue(l->current).items.size()) {
        state = 2;
        break;
      }
    }
  }
  for (uint64_t w = first; w < first + wpn; ++w)
    if (WorkerLink* l = find_link(w)) l->node_state = state;
  return state;
}

void Scheduler::reconcile_vassal(uint64_t node) {
  const uint64_t wpn = parallel.workers_per_node;
  const uint64_t first = node * wpn;
  auto sending_step = [&] {
    for (uint64_t w = first; w < first + wpn; ++w) {
      WorkerLink* l = find_link(w);
      if (l == nullptr) continue;
      const uint64_t batches = l->batch;
      l->send_queue(*hub_);
      if (batches == 0 && l->batch != 0 && init_done) {
        const Mono from = std::max(l->connected_at, *init_done);
        first_work_wait = std::max(first_work_wait, std::max(clock_->now() - from, nanoseconds(0)));
      }
      if (l->state == WorkerState::RequestedWork) {
        if (work_requests.insert(w).second) request_reconcile();
      } else {
        work_requests.erase(w);
      }
    }
  };
  sending_step();
  WorkerLink* main = find_link(first);
  const uint8_t old_state = main != nullptr ? main->node_state : 0;
  uint8_t new_state = 0;
  if (main != nullptr) {
    const WorkerQueue& nm = main->queue(QueueId::NodeMutex);
    if (nm.pos < nm.items.size() || main->steal_pending) new_state = 1;
  }
  for (uint64_t w = first; w < first + wpn; ++w)
    if (WorkerLink* l = find_link(w)) l->node_state = new_state;
  if (new_state != old_state) sending_step();
  if (refresh_vassal_state(node) != new_state) request_reconcile();
}

void Scheduler::send_bytes(const hub::ClientKey& key, std::vector<uint8_t> bytes) {
  const bool is_worker = key.kind == hub::ClientKey::Kind::Worker;
  try {
    std::optional<Uuid> process;
    if (is_worker) {
      if (WorkerLink* l = find_link(key.num)) process = l->process;
    } else if (auto it = clients.find(key); it != clients.end()) {
      process = it->second;
    }
    if (!process)
      throw hub::Error::io(IoErrorKind::NotConnected, fmt::format("no process connected as {}", key.pretty()));
    hub_->send(key, *process, std::move(bytes));
  } catch (const hub::Error& e) {
    log::error(kLogTarget, "Error sending message to {}: {}", key.pretty(), e);
    if (is_worker && find_link(key.num) != nullptr) worker_closed(key.num);
    throw Error::msg_bus(e);
  }
}

bool Scheduler::all_finished() const {
  return n_unfinished == 0 && staged[0].empty() && staged[1].empty() && staged[2].empty();
}

void Scheduler::worker_closed(uint64_t worker) {
  WorkerLink& l = link(worker);
  work_requests.erase(worker);
  if (!all_finished()) {
    size_t connected = 0;
    for (const auto& [_, o] : workers) connected += o.connected() ? 1 : 0;
    log::debug(kLogTarget, "Worker #{}/{} disconnected, {} connected, tasks_left={}/{}", worker, workers.size(),
               connected, n_unfinished, subtasks.size());
  }
  if (l.state == WorkerState::WorkSent || l.state == WorkerState::Active) {
    if (Task* t = l.current_queue().current(); t != nullptr && t->finished < t->subtasks.size()) {
      Subtask& sub = t->subtasks[t->finished];
      // A test that keeps killing its worker would be resent for ever.
      if (++sub.def->disconnects >= kMaxDisconnects) given_up_.emplace_back(worker, sub.item.task_id);
    }
  }
  l.state = WorkerState::Disconnected;
  l.process.reset();
  l.steal_pending = false;
  request_reconcile();
}

void Scheduler::settle_given_up(std::vector<SchedulerEvent>& out) {
  for (auto& [w, id] : std::exchange(given_up_, {})) {
    auto it = subtasks.find(id);
    if (it == subtasks.end() || !it->second.unfinished) continue;
    const Subtask& sub = it->second.task->subtasks[it->second.index];
    const std::string text =
        fmt::format("Worker disconnected {} times while running this test", sub.def->disconnects);
    log::warn(kLogTarget, "Test {}: {}, counted as KILLED", sub.def->name, text);
    TaskFinishedMsg msg;
    msg.task_id = id;
    msg.span = db::Span::create("test", sub.def->name);
    msg.span.result = static_cast<uint8_t>(SpanResult::Killed);
    msg.span.attempt = static_cast<uint8_t>(std::min<uint32_t>(sub.item.attempt, UINT8_MAX));
    msg.span.error = text;
    try {
      handle_finished(w, std::move(msg), out);
    } catch (const Error& e) {
      log::error(kLogTarget, "Error counting test {} as KILLED: {}", sub.def->name, e);
    }
  }
}

void Scheduler::close_worker(uint64_t worker) {
  WorkerLink& l = link(worker);
  const std::optional<Uuid> process = l.process;
  worker_closed(worker);
  if (!process) return;
  try {
    hub_->close_client(l.key, *process);
  } catch (const hub::Error& e) {
    log::warn(kLogTarget, "Error closing worker #{} connection: {}", worker, debug_str(e.chain()));
  }
}

void Scheduler::close_workers() {
  std::vector<uint64_t> ws;
  for (const auto& [w, _] : workers) ws.push_back(w);
  for (uint64_t w : ws) close_worker(w);
}

void Scheduler::check_signaled() {
  const auto& crash = seams_.crash;
  if (!signal_checks_ || !crash || !crash->check_is_terminated()) return;
  job.result = static_cast<uint8_t>(SpanResult::Killed);
  if (const auto n = crash->received_signal()) {
    const std::string text =
        fmt::format("Killed by {} ({})", crash->received_signal_name().value_or("unknown"), *n);
    report.error = text;
    job.error = text;
  }
  signaled_ = true;
  env::set_services_deadline(std::chrono::steady_clock::now() + settings.signaled_services_time);
  save_status();
  throw Error::signaled();
}

void Scheduler::finish() {
  if (job.result == static_cast<uint8_t>(SpanResult::NotSet)) {
    const uint64_t left = report.unfinished_count();
    if (left > 0 && report.error.empty()) report.error = fmt::format("{} tasks did not finish", left);
    job.result = static_cast<uint8_t>(report.result());
  }
  const uint64_t failed = report.num_failed();
  if (job.error.empty() && failed > 0 && first_failure) {
    const auto& [def, text] = *first_failure;
    job.error = failed == 1 ? fmt::format("{} [{}]", text, def->name)
                            : fmt::format("{} failed; first: {} [{}]", failed, text, def->name);
  }
  save_status();
}

void Scheduler::pre_fork() {
  if (saver_) saver_->stop();
  if (db_) db_->pre_fork();
}

void Scheduler::shutdown() {
  hub_->shutdown();
  if (seams_.close_trace) seams_.close_trace(job.result);
}

void Scheduler::save_status(bool wait) {
  job.time = clock_->utc_now();
  job.num_failures = report.num_failed();
  job.num_ok = report.num_passed();
  report.total_workers = parallel.node_count * parallel.workers_per_node;
  report.active_workers = 0;
  for (const auto& [_, l] : workers)
    report.active_workers += l.state == WorkerState::WorkSent || l.state == WorkerState::Active ? 1 : 0;
  try {
    job.report = report_json(report);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Cannot serialize report: {}", e.what());
    job.report.clear();
  }
  if (!save_to_db || !db_) return;
  if (!saver_) {
    saver_ = std::make_unique<StatusSaver>(
        [db = &*db_](const db::JobStatus& row, nanoseconds limit) {
          db->block_on_timeout([&] { db->inner().insert<db::JobStatus>("job_status", std::span(&row, 1)); }, limit);
        },
        settings.status_save_limit);
  }
  if (wait) {
    // After a signal every wait for a row is short: the user asked the run to stop now.
    saver_->save(job, signaled_ ? std::optional(settings.signaled_save_wait) : std::nullopt);
  } else {
    saver_->submit(job);
  }
}

// ---- poll

std::vector<SchedulerEvent> Scheduler::poll(std::optional<nanoseconds> timeout, const HelloFn& on_hello) {
  if (carried_error_) std::rethrow_exception(std::exchange(carried_error_, nullptr));
  check_signaled();
  const Mono t = clock_->now();
  if (t > next_status_log) {
    next_status_log = clock_->now() + settings.status_log_interval;
    log_status(false);
  }
  if (t > next_status_save) {
    next_status_save = clock_->now() + settings.status_save_interval;
    save_status(false);
  }
  std::vector<hub::PollEvent> polled;
  try {
    polled = hub_->poll(timeout, {});
  } catch (const hub::Error& e) {
    if (e.io_kind() == IoErrorKind::Interrupted) return {};
    log::error(kLogTarget, "Error in hub poll: {}", e);
    throw Error::msg_bus(e);
  }
  // Worker messages are decoded first (nothing else happens there), so that the index
  // entries, tasks and definitions of the results ahead can be fetched while earlier events
  // are handled: a batch of results is otherwise bound by memory latency.
  const size_t n = polled.size();
  std::vector<DecodedMsg>& decoded = decoded_;
  decoded.clear();
  decoded.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const hub::PollEvent& pe = polled[i];
    if (pe.kind == hub::PollEvent::Kind::Message && pe.key.kind == hub::ClientKey::Kind::Worker)
      decoded[i] = decode_worker_msg(pe.data);
  }
  auto result_id = [&](size_t j) -> const TaskId* {
    if (j >= n || !decoded[j].msg) return nullptr;
    const auto* f = std::get_if<w2s::TaskFinished>(&*decoded[j].msg);
    return f != nullptr ? &f->msg.task_id : nullptr;
  };
  std::vector<SchedulerEvent> out;
  out.reserve(n);
  std::array<const SubtaskRef*, 4> ahead{};  // index entries found for the results ahead
  std::exception_ptr first_error;
  // Every event is handled: the hub has acknowledged them all, so one that is dropped here
  // never comes again (a result would never reach coverage merge or reruns).
  for (size_t i = 0; i < n; ++i) {
    if (const TaskId* id = result_id(i + 8)) subtasks.prefetch(*id);
    if (const TaskId* id = result_id(i + 4)) {
      if (auto it = subtasks.find(*id); it != subtasks.end()) {
        const SubtaskRef& ref = it->second;
        __builtin_prefetch(ref.task);
        ahead[(i + 4) % 4] = &ref;
      }
    }
    if (const SubtaskRef* ref = std::exchange(ahead[(i + 1) % 4], nullptr); ref && result_id(i + 1) &&
        ref->index < ref->task->subtasks.size())
      __builtin_prefetch(ref->task->subtasks[ref->index].def);
    hub::PollEvent& pe = polled[i];
    try {
      switch (pe.kind) {
        case hub::PollEvent::Kind::Hello: handle_hello(pe.hello, on_hello, out); break;
        case hub::PollEvent::Kind::Message:
          if (pe.key.kind == hub::ClientKey::Kind::Worker) handle_worker_message(pe.key.num, decoded[i], out);
          else out.push_back(ev::Message{std::move(pe.data), pe.key});
          break;
        case hub::PollEvent::Kind::Disconnected: handle_disconnect(pe.reason, pe.key, out); break;
        case hub::PollEvent::Kind::ExtraFd: fatal("Unexpected ExtraFd event in scheduler poll");
      }
    } catch (const Error& e) {
      log::error(kLogTarget, "Error handling an event of {}: {}",
                 pe.kind == hub::PollEvent::Kind::Hello ? pe.hello.key.pretty() : pe.key.pretty(), e);
      if (!first_error) first_error = std::current_exception();
    }
  }
  decoded.clear();
  settle_given_up(out);
  if (first_error) {
    if (out.empty()) std::rethrow_exception(first_error);
    carried_error_ = first_error;
  }
  return out;
}

void Scheduler::handle_hello(hub::HelloMsg& hello, const HelloFn& on_hello, std::vector<SchedulerEvent>& out) {
  const hub::ClientKey key = hello.key;
  SchedHelloData data;
  try {
    data = SchedHelloData::decode(hello.data);
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "Invalid hello data from {}: {}", key.pretty(), e);
    return;
  }
  const bool is_worker = key.kind == hub::ClientKey::Kind::Worker;
  log::debug(kLogTarget, "{}{} {} connected, tid=t{} addr={}", is_worker && find_link(key.num) == nullptr ? "new " : "",
             client_type_name(data.client_type), key.pretty(), data.thread_id, hello.addr);
  std::vector<uint8_t> reply = on_hello ? on_hello(key, hello.data) : std::vector<uint8_t>{};
  try {
    hub_->send(key, hello.process_uuid, std::move(reply));
  } catch (const hub::Error& e) {
    log::error(kLogTarget, "Error sending hello reply to {}: {}", key.pretty(), e);
    return;
  }
  if (!is_worker) {
    clients[key] = hello.process_uuid;
  } else {
    const uint64_t w = key.num;
    WorkerLink* l = find_link(w);
    if (l == nullptr) {
      add_worker(w, data.client_type);
      l = find_link(w);
      l->connected_at = clock_->now();
    } else if (l->client_type != data.client_type) {
      log::error(kLogTarget, "Worker #{} reconnected with different type: old={} new={}", w,
                 client_type_name(l->client_type), client_type_name(data.client_type));
      return;
    }
    if (l->connected())
      log::error(kLogTarget, "worker #{} connected but was already connected, state={}", w,
                 worker_state_name(l->state));
    if (l->state == WorkerState::Disconnected) ++l->reconnects;
    l->state = WorkerState::PendingWorkRequest;
    work_requests.erase(w);
    l->process = hello.process_uuid;
    for (WorkerQueue& q : l->queues) q.sent_pos = q.pos;
    l->connected_at = clock_->now();
  }
  out.push_back(ev::Hello{std::move(hello.addr), key, std::move(hello.data), hello.process_uuid});
}

bool Scheduler::known_task(const TaskId& id) const {
  if (subtasks.contains(id)) return true;
  return id.group_id && subtasks.contains(TaskId{*id.group_id, std::nullopt});
}

void Scheduler::drop_from_worker(uint64_t worker, std::string what) {
  log::error(kLogTarget, "Worker #{} sent {}; dropped, closing the worker", worker, what);
  if (find_link(worker) != nullptr) close_worker(worker);
}

Scheduler::DecodedMsg Scheduler::decode_worker_msg(const hub::Bytes& data) {
  DecodedMsg d;
  try {
    try {
      d.msg = decode_worker2sched(data.span());
    } catch (const vorn::Error&) {
      throw vorn::Error::wrap("reading worker2sched msg");
    }
  } catch (const vorn::Error&) {
    d.error = std::current_exception();
  }
  return d;
}

void Scheduler::handle_worker_message(uint64_t w, DecodedMsg& decoded, std::vector<SchedulerEvent>& out) {
  if (find_link(w) == nullptr) {
    // Only a dropped hello leaves a sender without a link; its process is unknown here.
    log::error(kLogTarget, "Message from unknown worker #{} dropped", w);
    return;
  }
  if (!decoded.msg) {
    Error err = Error::other(decoded.error);
    close_worker(w);
    throw err;
  }
  Worker2SchedMsg& msg = *decoded.msg;
  WorkerLink& l = link(w);
  if (auto* m = std::get_if<w2s::TaskStarted>(&msg)) {
    if (!known_task(m->task_id)) return drop_from_worker(w, fmt::format("a start of unknown task {}", m->task_id));
    const WorkerState before = l.state;
    l.handle_started(m->task_id, clock_->now());
    out.push_back(ev::TaskStarted{m->task_id});
    if (before == WorkerState::WorkSent) request_reconcile();
  } else if (auto* f = std::get_if<w2s::TaskFinished>(&msg)) {
    handle_finished(w, std::move(f->msg), out);
  } else if (auto* r = std::get_if<w2s::RequestWork>(&msg)) {
    handle_work_request(w, r->finished);
  } else if (auto* i = std::get_if<w2s::InitFailed>(&msg)) {
    log::error(kLogTarget, "Worker #{} failed to initialize: {}", w, i->error);
    l.state = WorkerState::Failed;
    if (job.error.empty()) job.error = i->error;
    const bool all_failed =
        std::all_of(workers.begin(), workers.end(), [](const auto& p) { return p.second.state == WorkerState::Failed; });
    if (all_failed) {
      job.result = static_cast<uint8_t>(SpanResult::Error);
      throw Error::workers_failed(job.error);
    }
  } else if (auto* b = std::get_if<w2s::FinishedBatch>(&msg)) {
    for (TaskFinishedMsg& res : b->results) {
      handle_finished(w, std::move(res), out);
      if (!l.process) return;  // closed for a result naming nothing we know: the rest goes too
    }
    if (!b->ext.empty()) out.push_back(ev::Message{hub::Bytes(std::move(b->ext)), l.key});
    if (b->request_work) handle_work_request(w, 0);
  } else if (std::holds_alternative<w2s::Recycling>(msg)) {
    log::info(kLogTarget, "Worker #{} recycling, will reconnect", w);
    work_requests.erase(w);
    l.state = WorkerState::Disconnected;
  } else if (auto* x = std::get_if<w2s::Ext>(&msg)) {
    out.push_back(ev::Message{hub::Bytes(std::move(x->data)), l.key});
  }
}

void Scheduler::handle_disconnect(const std::string& reason, const hub::ClientKey& key,
                                  std::vector<SchedulerEvent>& out) {
  if (key.kind == hub::ClientKey::Kind::Worker) {
    if (WorkerLink* l = find_link(key.num)) {
      worker_closed(key.num);
      const size_t left = l->unfinished_items();
      if (left > 0) {
        const Task* cur = l->current_queue().current();
        log::warn(kLogTarget, "Worker #{} disconnected with {} unfinished tasks, last started={}", key.num, left,
                  cur != nullptr ? std::string_view(cur->def->name) : std::string_view("<broken>"));
        request_reconcile();
      }
    }
  } else {
    clients.erase(key);
  }
  out.push_back(ev::ClientGone{reason, key});
}

// ---- finished subtasks

void Scheduler::handle_finished(uint64_t w, TaskFinishedMsg&& msg, std::vector<SchedulerEvent>& events) {
  const hub::ClientKey key = hub::ClientKey::worker(w);
  if (find_link(w) == nullptr) {
    log::error(kLogTarget, "Result of task {} for unknown worker #{} dropped", msg.task_id, w);
    return;
  }
  if (msg.task_id.group_id) {
    auto it = subtasks.find(TaskId{*msg.task_id.group_id, std::nullopt});
    if (it == subtasks.end())
      return drop_from_worker(w, fmt::format("a result of unknown batch {}", *msg.task_id.group_id));
    Task* t = it->second.task;
    events.push_back(ev::TaskFinished{std::move(msg), key, t, false, t->rescheduled});
    return;
  }
  auto it = subtasks.find(msg.task_id);
  if (it == subtasks.end()) return drop_from_worker(w, fmt::format("a result of unknown task {}", msg.task_id));
  Task* task = it->second.task;
  Subtask& sub = task->subtasks[it->second.index];
  const bool duplicate = !it->second.unfinished;
  if (!duplicate) {
    it->second.unfinished = false;
    --n_unfinished;
  }
  TaskDef& d = *sub.def;
  SelectResultGroup& g = report.group(group_of(d));

  if (!duplicate && sub.item.attempt > 1) g.n_pending_retry = sub_floor(g.n_pending_retry, 1);

  const SpanResult prev = d.result;
  if (d.n_results > 0) {
    TaskResultGroup& c = g.class_of(prev);
    c.num = sub_floor(c.num, 1);
    c.nanos = sub_floor(c.nanos, as_nanos(d.elapsed_total));
  }
  ++d.n_results;
  // The elapsed time comes from the worker: a value no run can take saturates instead of
  // stopping the master.
  d.elapsed_total = saturating_add(d.elapsed_total, msg.span.elapsed);

  const auto reported = pgraph::span_result_from_byte(msg.span.result);
  SpanResult next = reported.value_or(SpanResult::NotSet);
  const bool flaky_reported = next == SpanResult::OkFlaky;
  if (duplicate && task->rescheduled) {
    next = prev;
  } else if (d.single_attempt) {
    if (is_failure(prev)) {
      log::info(kLogTarget, "Test {} allows a single attempt, keeping its failure from a previous run", d.name);
      next = prev;
    } else if (flaky_reported) {
      log::info(kLogTarget, "Test {} allows a single attempt, failing its pass after a retry", d.name);
      next = SpanResult::Failed;
    }
  } else if (is_failure(prev) && is_pass(next)) {
    log::info(kLogTarget, "Test {} is flaky, fixed on attempt {}", d.name, d.n_results);
    next = SpanResult::OkFlaky;
  } else if (is_pass(prev) && is_failure(next)) {
    log::info(kLogTarget, "Test {} is flaky, a duplicate run failed after success", d.name);
    next = SpanResult::OkFlaky;
  } else if (prev == SpanResult::OkFlaky &&
             (next == SpanResult::Ok || next == SpanResult::XPass || next == SpanResult::XFail)) {
    next = SpanResult::OkFlaky;
  }
  d.result = next;
  d.update_error(msg.span.error);
  if (is_failure(next) && !msg.span.error.empty() && !first_failure) first_failure.emplace(&d, msg.span.error);
  TaskResultGroup& c = g.class_of(next);
  ++c.num;
  c.nanos = c.nanos > UINT64_MAX - as_nanos(d.elapsed_total) ? UINT64_MAX : c.nanos + as_nanos(d.elapsed_total);

  WorkerLink& l = link(w);
  const Mono now = clock_->now();
  l.last_finished_at = now;
  if (l.get_current_match(msg.task_id, MatchPhase::Finish) == task) {
    if (task->finished >= task->subtasks.size())
      fatal(fmt::format("task {} finished more subtasks than it has", task->def->name));
    ++task->finished;
    task->elapsed += static_cast<double>(msg.span.elapsed) / 1e9;
    WorkerQueue& q = l.current_queue();
    if (task->finished == task->subtasks.size()) {
      ++q.pos;
      l.drift += task->elapsed - std::chrono::duration<double>(task->planned).count();
    }
    if (q.pos < q.items.size()) {
      l.current_started_at = now;
    } else if (l.state != WorkerState::Disconnected) {  // a given-up subtask of a gone worker
      l.state = WorkerState::PendingWorkRequest;
      request_reconcile();
    }
  }
  if (msg.request_work) handle_work_request(w, 0);
  log_progress(msg.span, w, duplicate, *task);
  const bool rescheduled = task->rescheduled;
  events.push_back(ev::TaskFinished{std::move(msg), key, task, duplicate, rescheduled});
}

}  // namespace vorn::scheduler
