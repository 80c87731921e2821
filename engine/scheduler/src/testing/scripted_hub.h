// A Hub for tests and simulations: poll hands out scripted PollEvent batches on a virtual
// clock, and every send is recorded (messages to workers also decoded as Sched2WorkerMsg).
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "env/role_config.h"
#include "hub/transport.h"
#include "scheduler/client.h"
#include "scheduler/proto.h"
#include "scheduler/sched_seams.h"

namespace vorn::scheduler::testing {

// Time moves here only through advance and set, so a simulated hour costs no real waiting. It
// starts one hour after the zero of Mono, which leaves room to subtract durations without going
// below zero.
class VirtualClock final : public SchedClock {
 public:
  Mono now() override { return mono_; }
  // UTC follows the monotonic time, so the two cannot drift apart: at the start, with mono_ at one
  // hour, this reads 01:00 on 1 January 2026.
  UtcTime utc_now() override { return utc_ + (mono_ - Mono{}); }
  void advance(nanoseconds d) { mono_ += d; }
  // A time in the past leaves the clock where it is, which lets poll pass the due time of an
  // overdue batch without turning time back.
  void set(Mono t) { mono_ = std::max(mono_, t); }

 private:
  Mono mono_{std::chrono::hours(1)};
  UtcTime utc_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

class ScriptedHub final : public hub::Hub {
 public:
  struct Sent {
    hub::ClientKey key;
    Uuid process;
    std::vector<uint8_t> bytes;
    std::optional<Sched2WorkerMsg> msg;  // a worker message that decodes
  };

  explicit ScriptedHub(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

  // A batch that one poll returns once the clock reaches `at` (now when absent).
  void push(std::vector<hub::PollEvent> batch, std::optional<Mono> at = std::nullopt) {
    // Batches leave in the order they were pushed, not by due time: one due late at the front
    // holds back those behind it.
    batches_.push_back({at.value_or(clock_->now()), std::move(batch)});
  }
  // The next poll throws this error.
  void fail_next_poll(hub::Error e) { poll_error_ = std::move(e); }
  // Sends to this key throw.
  std::set<uint64_t> failing_workers;

  // Hands out at most one batch a call and moves the clock instead of sleeping. With no batch left
  // and no timeout it returns empty at once.
  std::vector<hub::PollEvent> poll(std::optional<nanoseconds> timeout, std::span<const int>) override {
    ++polls;
    if (poll_error_) {
      hub::Error e = std::move(*poll_error_);
      // Cleared before the throw, so one call fails and the next poll carries on with the batches,
      // which are untouched.
      poll_error_.reset();
      throw e;
    }
    if (!batches_.empty()) {
      const Mono due = batches_.front().first;
      // With the clock at 10 s and a timeout of 5 s, a batch due at 12 s is returned and the clock
      // stops at 12 s; one due at 20 s stays queued and the clock goes to 15 s. Without a timeout
      // the clock jumps to the due time.
      if (due <= clock_->now() || !timeout || clock_->now() + *timeout >= due) {
        clock_->set(due);
        auto b = std::move(batches_.front().second);
        batches_.pop_front();
        return b;
      }
    }
    if (timeout) clock_->advance(*timeout);
    return {};
  }

  void send(const hub::ClientKey& key, const Uuid& process, std::vector<uint8_t> message) override {
    // Thrown before anything is recorded, so a failed send leaves no entry in sent.
    if (key.kind == hub::ClientKey::Kind::Worker && failing_workers.contains(key.num))
      throw hub::Error::io(IoErrorKind::BrokenPipe, "scripted send failure");
    Sent s{key, process, std::move(message), std::nullopt};
    if (key.kind == hub::ClientKey::Kind::Worker && !s.bytes.empty()) {
      try {
        s.msg = decode_sched2worker(s.bytes);
      } catch (const vorn::Error&) {
      }
    }
    // Bytes that do not decode are still recorded, with msg empty; to_worker skips such entries.
    sent.push_back(std::move(s));
  }
  void close_client(const hub::ClientKey& key, const Uuid& process) override { closed.emplace_back(key, process); }
  void shutdown() override { shut_down = true; }

  // The decoded messages sent to worker `w`, in order.
  std::vector<Sched2WorkerMsg> to_worker(uint64_t w) const {
    std::vector<Sched2WorkerMsg> out;
    for (const auto& s : sent)
      if (s.key == hub::ClientKey::worker(w) && s.msg) out.push_back(*s.msg);
    return out;
  }
  bool idle() const { return batches_.empty(); }

  std::vector<Sent> sent;
  std::vector<std::pair<hub::ClientKey, Uuid>> closed;
  bool shut_down = false;
  size_t polls = 0;

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::deque<std::pair<Mono, std::vector<hub::PollEvent>>> batches_;
  std::optional<hub::Error> poll_error_;
};

// Database settings of the offline environment: the client is built, nothing is written.
inline env::RoleConfig offline_db(std::string db_addr = "http://127.0.0.1:9") {
  env::RoleConfig rc;
  rc.env.typ = env::EnvType::Offline;
  rc.env.db_addr = std::move(db_addr);
  rc.role = &env::kCollectorRole;
  return rc;
}

// ---- events as the hub delivers them

inline Uuid process_uuid(uint64_t n) { return Uuid::from_u64_pair(0x42, n); }

inline hub::PollEvent hello_event(const hub::ClientKey& key, const Uuid& process, std::vector<uint8_t> data) {
  hub::PollEvent e;
  e.kind = hub::PollEvent::Kind::Hello;
  e.hello = hub::HelloMsg{key, "127.0.0.1:1", std::move(data), process};
  return e;
}

inline hub::PollEvent worker_hello(uint64_t w, const Uuid& process, ClientType type = ClientType::Pytest) {
  SchedHelloData h;
  h.client_type = type;
  // Each worker gets its own thread id and name from its number: worker 2 says 102 and "jw2".
  h.thread_id = static_cast<uint32_t>(100 + w);
  h.client_name = "jw" + std::to_string(w);
  return hello_event(hub::ClientKey::worker(w), process, h.encode());
}

inline hub::PollEvent raw_message(const hub::ClientKey& key, std::vector<uint8_t> bytes) {
  hub::PollEvent e;
  e.kind = hub::PollEvent::Kind::Message;
  e.key = key;
  e.data = hub::Bytes(std::move(bytes));
  return e;
}

inline hub::PollEvent worker_message(uint64_t w, const Worker2SchedMsg& msg) {
  return raw_message(hub::ClientKey::worker(w), encode_msg(msg));
}

inline hub::PollEvent disconnected(const hub::ClientKey& key, std::string reason = "") {
  hub::PollEvent e;
  e.kind = hub::PollEvent::Kind::Disconnected;
  e.key = key;
  e.reason = std::move(reason);
  return e;
}

}  // namespace vorn::scheduler::testing
