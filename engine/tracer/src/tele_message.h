// What producers hand to the telemetry sender, the acknowledgement of a synchronous flush,
// and the queue between producers and the sender thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/telemetry.h"

namespace vorn::tracer {

// The receiving side of a flush acknowledgement. The sending side travels in FlushSync;
// when it is dropped unanswered the waiter wakes too.
class FlushAck {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool acked = false;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender&& o) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(false); }
    // Acknowledges; a waiter that left does not mind.
    void send() { close(true); }

   private:
    friend class FlushAck;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void close(bool ack);
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, FlushAck> make();
  // True once acknowledged; false when the sender was dropped unanswered or the time ran out.
  bool wait(std::optional<std::chrono::nanoseconds> timeout);

 private:
  explicit FlushAck(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

namespace tele {
// Ends the sender thread. `write` false: a pause around a fork, whose rows received but not
// yet written wait for the next thread of this process instead of being written now.
struct Stop {
  bool write = true;
};
// Arms (with a time-out) or clears (without) the deadlock deadline of thread `tid`.
struct Kick {
  std::optional<std::chrono::nanoseconds> timeout;
  uint32_t tid = 0;
};
struct FlushSync {
  FlushAck::Sender ack;
};
}  // namespace tele

// Summed child spans of one frame by their type key.
using SubSpanMap = std::map<std::string, db::SubSpan>;

// The variant index is the message's number: 0 Stop, 1 Span, 2 SubSpans, 3 Log, 4 Resource,
// 5 Kick, 6 FlushSync.
using TeleMessage = std::variant<tele::Stop, db::Span, SubSpanMap, db::Log, db::Resource, tele::Kick, tele::FlushSync>;

// Writes the job id into every span, sub-span and log row of the message.
void stamp_job_id(TeleMessage& m, const Uuid& job);

// What a message holds in memory, roughly: the variant plus its texts and maps.
size_t approx_bytes(const TeleMessage& m);

// Rows that a full queue may drop: spans, sub-spans and logs. Control messages, and the one
// resource row of a process, always go through.
bool is_droppable(const TeleMessage& m);

// The outcome of one wait of the sender thread for a message.
struct RecvTimeout {};
struct RecvDisconnected {};
using Received = std::variant<TeleMessage, RecvTimeout, RecvDisconnected>;

// An unbounded first-in first-out queue with one sending and one receiving end. It counts
// the bytes waiting in it (approx_bytes, given by the sender).
class TeleQueue {
  struct Item {
    Item(TeleMessage&& m, size_t b) : msg(std::move(m)), bytes(b) {}
    TeleMessage msg;
    size_t bytes;
  };
  struct Chan {
    std::mutex mu;
    std::vector<Item> items;
    bool sender_alive = true;
    bool receiver_alive = true;
    // The receiver sleeps and nobody woke it yet: only the first push after it fell asleep
    // pays for the wake-up.
    bool receiver_waiting = false;
    std::atomic<size_t> bytes{0};
  };

 public:
  class Tx {
   public:
    Tx(Tx&&) noexcept = default;
    Tx& operator=(Tx&& o) noexcept;
    ~Tx();
    // False (and the message dropped) when the receiving end is gone.
    bool push(TeleMessage&& m, size_t bytes);
    size_t bytes() const { return c_->bytes.load(std::memory_order_relaxed); }

   private:
    friend class TeleQueue;
    explicit Tx(std::shared_ptr<Chan> c) : c_(std::move(c)) {}
    std::shared_ptr<Chan> c_;
  };

  class Rx {
   public:
    Rx(Rx&&) noexcept = default;
    Rx& operator=(Rx&& o) noexcept;
    ~Rx();
    // Waits at most `timeout` for the next message.
    Received recv(std::chrono::nanoseconds timeout);
    // The same, and returns RecvTimeout at once when a signal was caught since `signals_seen`
    // (signal_wakes()).
    Received recv(std::chrono::nanoseconds timeout, uint32_t signals_seen);
    // The next message if one is waiting.
    std::optional<TeleMessage> try_recv();

   private:
    friend class TeleQueue;
    explicit Rx(std::shared_ptr<Chan> c) : c_(std::move(c)) {}
    // Takes everything waiting into `batch_` (under the lock); false when nothing waits.
    bool refill();
    TeleMessage take_front();
    std::shared_ptr<Chan> c_;
    // Taken from the queue; handed out from `next_`. The two vectors trade places, so a
    // steady flow allocates nothing.
    std::vector<Item> batch_;
    size_t next_ = 0;
  };

  static std::pair<Tx, Rx> make();
  // How many signals woke receivers so far.
  static uint32_t signal_wakes() noexcept;
};

// Wakes the process's sender thread out of its wait for a message, so that it looks at a
// signal just caught. Async-signal-safe: called from the crash handler.
void wake_tele_receiver_for_signal() noexcept;

}  // namespace vorn::tracer
