#include "tracer/tele_sender.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/keep_forever.h"
#include "infra/os_threads.h"
#include "infra/process.h"
#include "tracer/crash_handler.h"
#include "tracer/console.h"
#include "tracer/logger.h"

namespace vorn::tracer {

namespace {

// Every live sender, so that one fork handler can hold all their locks across a fork.
std::mutex g_senders_mu;
std::vector<TeleSender*>& senders() {
  static auto* list = new std::vector<TeleSender*>();
  return *list;
}

void prepare_fork() {
  g_senders_mu.lock();
  for (TeleSender* s : senders()) s->lock_for_fork();
}

void after_fork() {
  for (auto it = senders().rbegin(); it != senders().rend(); ++it) (*it)->unlock_after_fork();
  g_senders_mu.unlock();
}

void register_sender(TeleSender* s) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(prepare_fork, after_fork, after_fork); });
  std::lock_guard lock(g_senders_mu);
  senders().push_back(s);
}

void unregister_sender(TeleSender* s) {
  std::lock_guard lock(g_senders_mu);
  auto& list = senders();
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
}

}  // namespace

// The job id: readers copy the newest node without a lock; nodes live as long as the sender.
struct TeleSender::JobIdCell {
  struct Node {
    Uuid id;
    Node* next;
  };
  std::atomic<Node*> head{new Node{Uuid(), nullptr}};

  ~JobIdCell() {
    for (Node* n = head.load(std::memory_order_acquire); n != nullptr;) delete std::exchange(n, n->next);
  }
  void set(const Uuid& id) {
    auto* n = new Node{id, head.load(std::memory_order_relaxed)};
    while (!head.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  Uuid get() const { return head.load(std::memory_order_acquire)->id; }
};

struct TeleSender::ThreadData {
  std::unique_ptr<TeleDb> db;
  TeleQueue::Rx rx;
  SendBuffer buffer;
  KickerTable kickers;
  std::chrono::steady_clock::time_point next_kick_check;
};

TeleSender::TeleSender(TeleSettings settings)
    : settings_(settings), state_(Buffering{}), job_id_(std::make_unique<JobIdCell>()) {
  std::get<Buffering>(state_).pending.reserve(1024);
  register_sender(this);
}

TeleSender::~TeleSender() {
  unregister_sender(this);
  const int32_t qpid = queue_pid_.load(std::memory_order_relaxed);
  if (qpid != 0 && qpid != infra::get_current_pid()) {
    // A child that never used its inherited sender: the queue and thread are the parent's.
    if (auto* s = std::get_if<Sending>(&state_)) keep_forever(std::make_shared<TeleQueue::Tx>(std::move(s->tx)));
    keep_forever_ptr(thread_.release());
    if (slot_) keep_forever(std::make_shared<TeleQueue::Rx>(std::move(*slot_)));
    if (parked_) keep_forever(std::make_shared<SendBuffer>(std::move(*parked_)));
    return;
  }
  stop_thread();
}

void TeleSender::set_job_id(const Uuid& job) { job_id_->set(job); }

Uuid TeleSender::job_id() const { return job_id_->get(); }

void TeleSender::configure(env::RoleConfig role, const TracerConfig& config) {
  configure(TeleDbConfig::from_role(std::move(role), settings_.insert_timeout), config);
}

void TeleSender::configure(TeleDbConfig db, const TracerConfig& config) {
  const Uuid job = job_id();
  std::lock_guard lock(state_mu_);
  auto* buffering = std::get_if<Buffering>(&state_);
  if (buffering == nullptr) return;
  if (db.env_type != env::EnvType::Offline && config.send_telemetry) {
    TeleQueue::Tx tx = init_channel();
    for (auto& [m, bytes] : buffering->pending) {
      stamp_job_id(m, job);
      tx.push(std::move(m), bytes);
    }
    if (db_config_.load(std::memory_order_relaxed) == nullptr) {
      db_config_owned_ = std::make_unique<TeleDbConfig>(std::move(db));
      db_config_.store(db_config_owned_.get(), std::memory_order_release);
    }
    state_ = Sending{std::move(tx)};
  } else {
    state_ = Disabled{};
  }
}

TeleQueue::Tx TeleSender::init_channel() {
  auto [tx, rx] = TeleQueue::make();
  std::optional<TeleQueue::Rx> old;
  {
    std::lock_guard lock(slot_mu_);
    old = std::exchange(slot_, std::move(rx));
  }
  queue_pid_.store(infra::get_current_pid(), std::memory_order_relaxed);
  return std::move(tx);
}

void TeleSender::dropped_one() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (!drop_noticed_.exchange(true, std::memory_order_relaxed)) {
    write_stderr(fmt::format("VORN: tele_sender over {} bytes of unsent telemetry, dropping rows\n",
                             settings_.max_queued_bytes));
  }
}

void TeleSender::send(TeleMessage m) {
  check_fork();
  stamp_job_id(m, job_id());
  const size_t bytes = approx_bytes(m);
  const bool droppable = is_droppable(m);
  std::lock_guard lock(state_mu_);
  if (auto* s = std::get_if<Sending>(&state_)) {
    if (droppable && s->tx.bytes() + bytes > settings_.max_queued_bytes) {
      dropped_one();
      return;
    }
    s->tx.push(std::move(m), bytes);
  } else if (auto* b = std::get_if<Buffering>(&state_)) {
    if (droppable && b->bytes + bytes > settings_.max_queued_bytes) {
      dropped_one();
      return;
    }
    b->pending.emplace_back(std::move(m), bytes);
    b->bytes += bytes;
    if (b->pending.size() % settings_.notice_every == 0) {
      write_stderr(fmt::format("VORN: tele_sender buffering {} messages without master bind\n", b->pending.size()));
    }
  }
}

void TeleSender::kick(std::optional<std::chrono::nanoseconds> timeout) {
  check_fork();
  std::lock_guard lock(state_mu_);
  if (auto* s = std::get_if<Sending>(&state_)) {
    s->tx.push(tele::Kick{timeout, static_cast<uint32_t>(infra::gettid())}, 0);
  }
}

void TeleSender::flush(std::optional<std::chrono::nanoseconds> timeout) {
  check_fork();
  std::optional<FlushAck> ack;
  {
    std::lock_guard lock(state_mu_);
    auto* s = std::get_if<Sending>(&state_);
    if (s == nullptr) return;
    {
      std::lock_guard handle(handle_mu_);
      if (!thread_) return;
    }
    auto [tx, rx] = FlushAck::make();
    s->tx.push(tele::FlushSync{std::move(tx)}, 0);
    ack.emplace(std::move(rx));
  }
  ack->wait(timeout);
}

void TeleSender::start_thread(std::string label) {
  // A child that has not sent yet still holds the parent's queue: rebuild first.
  check_fork();
  const TeleDbConfig* cfg = db_config_.load(std::memory_order_acquire);
  if (cfg == nullptr) return;
  std::unique_ptr<TeleDb> db = cfg->make_db();
  std::optional<TeleQueue::Rx> rx;
  std::optional<SendBuffer> buffer;
  {
    std::lock_guard lock(slot_mu_);
    if (!slot_) return;  // a thread runs
    rx.emplace(std::move(*slot_));
    slot_.reset();
    buffer = std::exchange(parked_, std::nullopt);
  }
  if (!buffer) buffer.emplace(settings_.batch_rows);
  auto data = std::make_unique<ThreadData>(ThreadData{std::move(db), std::move(*rx), std::move(*buffer), {},
                                                      std::chrono::steady_clock::now() + std::chrono::seconds(1)});
  std::unique_ptr<std::thread> t;
  // Counted from here, not from the thread's first step: a signal caught meanwhile is waited for.
  crash_state::note_sender_running(true);
  try {
    t = std::make_unique<std::thread>([this, d = data.get()] { run(*d); });
  } catch (const std::system_error&) {
    crash_state::note_sender_running(false);
    std::lock_guard lock(slot_mu_);
    if (!slot_) slot_.emplace(std::move(data->rx));
    if (!parked_ && !data->buffer.empty()) parked_.emplace(std::move(data->buffer));
    throw Error("Cannot start tele sender thread", std::current_exception());
  }
  data.release();  // the thread owns it now
  // Named from here too, so the name is in place when this call returns.
  ::pthread_setname_np(t->native_handle(), "tele sender");
  std::unique_ptr<std::thread> previous;
  {
    std::lock_guard lock(handle_mu_);
    previous = std::exchange(thread_, std::move(t));
    label_ = std::move(label);
  }
  // A thread that ended on its own (it gave the queue back): reap it.
  if (previous && previous->joinable()) previous->join();
}

void TeleSender::run(ThreadData& d) {
  std::unique_ptr<ThreadData> owned(&d);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGABRT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::pthread_setname_np(::pthread_self(), "tele sender");
  // This thread must never hang on a context lock a stuck thread holds.
  Logger::bound_context_waits();
  bool paused = false;
  // Taken before each look at the signal: one caught after the look cuts the next wait short.
  uint32_t signals_seen = TeleQueue::signal_wakes();
  try {
    for (;;) {
      const auto oldest = d.buffer.oldest_unwritten();
      if (oldest && std::chrono::steady_clock::now() - *oldest > settings_.max_age) d.buffer.flush(*d.db);
      Received r = d.rx.recv(settings_.max_wait, signals_seen);
      if (auto warning = drop_warning()) d.buffer.handle_received(TeleMessage(std::move(*warning)), *d.db, d.kickers);
      if (!d.buffer.handle_received(std::move(r), *d.db, d.kickers)) {
        // Every other end writes the rows first: what is left was paused.
        paused = !d.buffer.empty();
        break;
      }
      if (auto stuck = check_kickers(d.next_kick_check, d.kickers)) exit_on_deadlock(*stuck, d.buffer, d.rx, d.kickers);
      signals_seen = TeleQueue::signal_wakes();
      handle_signals(d.buffer, d.rx, d.kickers);
    }
  } catch (const std::exception& e) {
    // The thread ends here; the queue goes back so that a later start can go on with it.
    write_stderr(fmt::format("VORN: tele sender stopped by an internal error: {}\n", e.what()));
  } catch (...) {
    write_stderr("VORN: tele sender stopped by an internal error\n");
  }
  crash_state::note_sender_running(false);
  std::optional<TeleQueue::Rx> old;
  {
    std::lock_guard lock(slot_mu_);
    old = std::exchange(slot_, std::move(d.rx));
    if (paused) parked_.emplace(std::move(d.buffer));
  }
}

std::optional<db::Log> TeleSender::drop_warning() {
  const uint64_t n = dropped_.load(std::memory_order_relaxed);
  if (n == 0 || drop_row_sent_.exchange(true, std::memory_order_relaxed)) return std::nullopt;
  db::Log row;
  row.job_id = job_id();
  row.system_name = "pytest";
  row.scope_name = "tele_sender";
  row.thread_id = static_cast<uint32_t>(infra::gettid());
  row.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  row.level = 30;
  row.msg = fmt::format("Telemetry over {} bytes was waiting to be sent: {} rows dropped so far",
                        settings_.max_queued_bytes, n);
  return row;
}

void TeleSender::stop_thread(bool write) {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard lock(handle_mu_);
    t = std::move(thread_);
  }
  if (t) {
    {
      std::lock_guard lock(state_mu_);
      if (auto* s = std::get_if<Sending>(&state_)) s->tx.push(tele::Stop{write}, 0);
    }
    if (t->joinable()) t->join();
    return;
  }
  if (!write) return;
  // Paused and never started again: its rows are written here.
  std::optional<SendBuffer> left;
  {
    std::lock_guard lock(slot_mu_);
    left = std::exchange(parked_, std::nullopt);
  }
  const TeleDbConfig* cfg = db_config_.load(std::memory_order_acquire);
  if (!left || left->empty() || cfg == nullptr) return;
  try {
    std::unique_ptr<TeleDb> db = cfg->make_db();
    left->flush(*db);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("VORN: cannot write the paused tele sender's rows: {}\n", e.what()));
  }
}

void TeleSender::check_fork() {
  const int32_t now = infra::get_current_pid();
  const int32_t qpid = queue_pid_.load(std::memory_order_relaxed);
  if (qpid == 0 || qpid == now) return;
  queue_pid_.store(now, std::memory_order_relaxed);
  {
    std::lock_guard lock(state_mu_);
    if (std::holds_alternative<Disabled>(state_)) return;
    // The queue and the thread handle are the parent's: never released here, since that
    // could wait on the parent's locks or wake its threads.
    if (auto* s = std::get_if<Sending>(&state_)) keep_forever(std::make_shared<TeleQueue::Tx>(std::move(s->tx)));
    state_ = Disabled{};
    {
      std::lock_guard handle(handle_mu_);
      keep_forever_ptr(thread_.release());
    }
    // The parent's unsent rows are kept too, not freed: freeing them would copy every page
    // they sit on into the child, and may take long for a large queue.
    {
      std::lock_guard slot(slot_mu_);
      if (slot_) keep_forever(std::make_shared<TeleQueue::Rx>(std::move(*slot_)));
      slot_.reset();
      if (parked_) keep_forever(std::make_shared<SendBuffer>(std::move(*parked_)));
      parked_.reset();
    }
    state_ = Sending{init_channel()};
  }
  start_thread("tele_sender_fork");
}

void TeleSender::send_logs_direct(std::vector<db::Log> logs) {
  const TeleDbConfig* cfg = db_config_.load(std::memory_order_acquire);
  if (cfg == nullptr) return;
  const Uuid job = job_id();
  for (auto& l : logs) l.job_id = job;
  std::unique_ptr<TeleDb> db;
  try {
    db = cfg->make_db();
  } catch (const std::exception&) {
    return;
  }
  db->insert_logs(logs);
}

bool TeleSender::is_sending() const {
  std::lock_guard lock(state_mu_);
  return std::holds_alternative<Sending>(state_);
}

std::string TeleSender::label() const {
  std::lock_guard lock(handle_mu_);
  return label_;
}

void TeleSender::lock_for_fork() {
  state_mu_.lock();
  handle_mu_.lock();
  slot_mu_.lock();
}

void TeleSender::unlock_after_fork() {
  slot_mu_.unlock();
  handle_mu_.unlock();
  state_mu_.unlock();
}

}  // namespace vorn::tracer
