#include "tracer/tele_message.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <type_traits>

namespace vorn::tracer {

FlushAck::Sender& FlushAck::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    close(false);
    s_ = std::move(o.s_);
  }
  return *this;
}

void FlushAck::Sender::close(bool ack) {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->acked = s_->acked || ack;
    s_->closed = true;
  }
  s_->cv.notify_all();
  s_.reset();
}

std::pair<FlushAck::Sender, FlushAck> FlushAck::make() {
  auto s = std::make_shared<State>();
  return {Sender(s), FlushAck(s)};
}

bool FlushAck::wait(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(s_->mu);
  if (timeout) {
    s_->cv.wait_for(lock, *timeout, [&] { return s_->closed; });
  } else {
    s_->cv.wait(lock, [&] { return s_->closed; });
  }
  return s_->acked;
}

namespace {

size_t map_bytes(const db::StrMap& m) {
  size_t n = m.capacity() * sizeof(db::StrMap::value_type);
  for (const auto& [k, v] : m) n += k.size() + v.size();
  return n;
}

template <class... Ts>
size_t text_bytes(const Ts&... texts) {
  return (texts.size() + ... + 0);
}

}  // namespace

void stamp_job_id(TeleMessage& m, const Uuid& job) {
  if (auto* s = std::get_if<db::Span>(&m)) {
    s->job_id = job;
  } else if (auto* l = std::get_if<db::Log>(&m)) {
    l->job_id = job;
  } else if (auto* subs = std::get_if<SubSpanMap>(&m)) {
    for (auto& [key, row] : *subs) row.job_id = job;
  }
}

size_t approx_bytes(const TeleMessage& m) {
  size_t n = sizeof(TeleMessage);
  if (const auto* s = std::get_if<db::Span>(&m)) {
    n += text_bytes(s->type, s->name, s->error) + map_bytes(s->attribs);
  } else if (const auto* l = std::get_if<db::Log>(&m)) {
    n += text_bytes(l->span_slug, l->system_name, l->scope_name, l->msg) + map_bytes(l->attribs);
  } else if (const auto* subs = std::get_if<SubSpanMap>(&m)) {
    for (const auto& [key, row] : *subs) {
      // A tree node: the pair, three pointers and a colour.
      n += sizeof(SubSpanMap::value_type) + 32 + text_bytes(key, row.type, row.type_path);
    }
  } else if (const auto* r = std::get_if<db::Resource>(&m)) {
    n += text_bytes(r->short_id, r->cmdline, r->hostname, r->framework, r->app_name, r->ip_addr, r->pod_name,
                    r->image_tag, r->kind, r->boot_id, r->pod_uid, r->container_id, r->slot, r->restart_reason) +
         map_bytes(r->attribs);
  }
  return n;
}

bool is_droppable(const TeleMessage& m) {
  return std::holds_alternative<db::Span>(m) || std::holds_alternative<SubSpanMap>(m) ||
         std::holds_alternative<db::Log>(m);
}

namespace {

// The word a waiting receiver sleeps on (a futex, so that a signal handler can wake it too):
// every wake bumps it. One per process: a process has one sender thread; in tests several
// queues share it, and a receiver woken for another queue sleeps again.
std::atomic<uint32_t> g_wake_word{0};
// Bumped by a caught signal: a receiver woken by it returns at once, messages or not.
std::atomic<uint32_t> g_signal_wakes{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void wake_receivers() noexcept {
  g_wake_word.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_wake_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until the word moves off `seen`, a signal, or `left` passes.
void sleep_on_word(uint32_t seen, std::chrono::nanoseconds left) {
  const auto ns = std::max<int64_t>(left.count(), 0);
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_wake_word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

}  // namespace

void wake_tele_receiver_for_signal() noexcept {
  g_signal_wakes.fetch_add(1, std::memory_order_release);
  wake_receivers();
}

TeleQueue::Tx& TeleQueue::Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    Tx dropped(std::move(*this));
    c_ = std::move(o.c_);
  }
  return *this;
}

TeleQueue::Tx::~Tx() {
  if (!c_) return;
  {
    std::lock_guard lock(c_->mu);
    c_->sender_alive = false;
  }
  wake_receivers();
}

bool TeleQueue::Tx::push(TeleMessage&& m, size_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(c_->mu);
    if (!c_->receiver_alive) return false;
    c_->items.emplace_back(std::move(m), bytes);
    c_->bytes.fetch_add(bytes, std::memory_order_relaxed);
    wake = std::exchange(c_->receiver_waiting, false);
  }
  if (wake) wake_receivers();
  return true;
}

TeleQueue::Rx& TeleQueue::Rx::operator=(Rx&& o) noexcept {
  if (this != &o) {
    Rx dropped(std::move(*this));
    c_ = std::move(o.c_);
    batch_ = std::move(o.batch_);
    next_ = std::exchange(o.next_, 0);
  }
  return *this;
}

TeleQueue::Rx::~Rx() {
  if (!c_) return;
  std::vector<Item> left;
  {
    std::lock_guard lock(c_->mu);
    c_->receiver_alive = false;
    left.swap(c_->items);
    c_->bytes.store(0, std::memory_order_relaxed);
  }
  // Released outside the lock: a FlushSync among them wakes its waiter.
}

bool TeleQueue::Rx::refill() {
  if (c_->items.empty()) return false;
  // Pushes add under the lock: the queue is empty now.
  c_->bytes.store(0, std::memory_order_relaxed);
  batch_.swap(c_->items);
  return true;
}

TeleMessage TeleQueue::Rx::take_front() { return std::move(batch_[next_++].msg); }

uint32_t TeleQueue::signal_wakes() noexcept { return g_signal_wakes.load(std::memory_order_acquire); }

Received TeleQueue::Rx::recv(std::chrono::nanoseconds timeout) { return recv(timeout, signal_wakes()); }

Received TeleQueue::Rx::recv(std::chrono::nanoseconds timeout, uint32_t signals) {
  if (next_ < batch_.size()) return take_front();
  // Spent items go before the lock is taken.
  batch_.clear();
  next_ = 0;
  bool sender_alive = true;
  {
    std::unique_lock lock(c_->mu);
    if (!refill() && c_->sender_alive && g_signal_wakes.load(std::memory_order_acquire) == signals) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        c_->receiver_waiting = true;
        // Read under the lock: a push after it bumps the word, so the sleep does not begin.
        const uint32_t seen = g_wake_word.load(std::memory_order_acquire);
        lock.unlock();
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left > std::chrono::nanoseconds(0)) sleep_on_word(seen, left);
        lock.lock();
        c_->receiver_waiting = false;
        if (!c_->items.empty() || !c_->sender_alive) break;
        if (g_signal_wakes.load(std::memory_order_acquire) != signals) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
      refill();
    }
    sender_alive = c_->sender_alive;
  }
  if (next_ < batch_.size()) return take_front();
  if (!sender_alive) return RecvDisconnected{};
  return RecvTimeout{};
}

std::optional<TeleMessage> TeleQueue::Rx::try_recv() {
  if (next_ == batch_.size()) {
    batch_.clear();
    next_ = 0;
    std::lock_guard lock(c_->mu);
    if (!refill()) return std::nullopt;
  }
  return take_front();
}

std::pair<TeleQueue::Tx, TeleQueue::Rx> TeleQueue::make() {
  auto c = std::make_shared<Chan>();
  return {Tx(c), Rx(c)};
}

}  // namespace vorn::tracer
