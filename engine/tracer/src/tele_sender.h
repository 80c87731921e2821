// The process's telemetry sender: producers append messages; one thread, "tele sender",
// batches the rows per table and writes them (send_buffer.h). Until the job is known the
// messages wait in memory. A forked child's first use builds a fresh queue and thread and
// leaves the parent's untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "db/telemetry.h"
#include "env/role_config.h"
#include "tracer/send_buffer.h"
#include "tracer/tele_db.h"
#include "tracer/tele_message.h"
#include "tracer/tracer_config.h"

namespace vorn::tracer {

struct SpanFrame;

// Timings and limits; tests shorten them.
struct TeleSettings {
  std::chrono::nanoseconds max_wait = std::chrono::seconds(1);  // longest wait for a message
  std::chrono::nanoseconds max_age = std::chrono::seconds(1);   // oldest unwritten row before a write
  size_t batch_rows = SendBuffer::kBatchRows;
  std::chrono::nanoseconds insert_timeout = std::chrono::seconds(10);
  // Pending and queued rows beyond this many bytes are dropped.
  size_t max_queued_bytes = size_t{1} << 30;
  // Buffering without a job is reported at every multiple of this many messages.
  size_t notice_every = 1'000'000;
};

// Where a message goes.
struct Buffering {
  std::vector<std::pair<TeleMessage, size_t>> pending;  // with their approx_bytes
  size_t bytes = 0;
};
struct Sending {
  TeleQueue::Tx tx;
};
struct Disabled {};
using TeleState = std::variant<Buffering, Sending, Disabled>;

class TeleSender {
 public:
  explicit TeleSender(TeleSettings settings = {});
  // Stops the thread (not in a forked child, where both thread and queue are the parent's).
  ~TeleSender();
  TeleSender(const TeleSender&) = delete;
  TeleSender& operator=(const TeleSender&) = delete;

  void set_job_id(const Uuid& job);
  Uuid job_id() const;

  // Once: sends from now on (queueing what is pending) or, offline or with telemetry off,
  // discards. Later calls do nothing. Does not start the thread.
  void configure(env::RoleConfig role, const TracerConfig& config);
  void configure(TeleDbConfig db, const TracerConfig& config);

  void send(TeleMessage m);
  void send_span(db::Span row) { send(std::move(row)); }
  void send_log(db::Log row) { send(std::move(row)); }
  void send_resource(db::Resource row) { send(std::move(row)); }

  // Arms (with a duration) or clears the calling thread's deadlock deadline.
  void kick(std::optional<std::chrono::nanoseconds> timeout);
  // Asks the thread to write everything and waits for it, at most `timeout` when given.
  // Returns at once when no thread runs.
  void flush(std::optional<std::chrono::nanoseconds> timeout);

  // Starts the thread when configured and none runs. Throws vorn::Error when the database
  // client cannot be built or the thread cannot start ("Cannot start tele sender thread").
  void start_thread(std::string label);
  // Stops the thread and waits for it: at most one insert's time limit after the current one.
  // `write` false: a pause around a fork, which writes nothing: the rows the thread holds
  // wait for the next start_thread of this process (a stop that writes, with no thread
  // running, writes them on the calling thread).
  void stop_thread(bool write = true);
  // In a forked child: abandons the parent's queue and thread, makes a new queue and starts
  // a thread labelled "tele_sender_fork". Nothing elsewhere.
  void check_fork();

  // Writes log rows on the calling thread with a client of its own; dropped when not
  // configured or no client can be built.
  void send_logs_direct(std::vector<db::Log> logs);

  // --- the deadlock and signal paths, on the sender thread (watchdog.cpp, final_write.cpp) ---
  // The kicker of a thread found deadlocked at this check, if any.
  std::optional<Kicker> check_kickers(std::chrono::steady_clock::time_point& next_check, KickerTable& kickers);
  [[noreturn]] void exit_on_deadlock(const Kicker& kicker, SendBuffer& buffer, TeleQueue::Rx& rx,
                                     KickerTable& kickers);
  // Acts on a signal the crash handler recorded; never returns then.
  void handle_signals(SendBuffer& buffer, TeleQueue::Rx& rx, KickerTable& kickers);
  // Writes the closed frames and everything still queued with a fresh client. Throws
  // vorn::Error when not configured or no client can be built.
  void final_write(std::vector<SpanFrame> frames, SendBuffer& buffer, TeleQueue::Rx& rx, KickerTable& kickers);

  // Configured and delivering to a queue.
  bool is_sending() const;
  // Rows dropped over the byte limit.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::string label() const;

  // Around fork(): the state, handle and receiver-slot locks, in that order.
  void lock_for_fork();
  void unlock_after_fork();

 private:
  struct ThreadData;
  TeleQueue::Tx init_channel();
  void run(ThreadData& d);
  // A drop over the byte limit: counted, reported once on stderr.
  void dropped_one();
  // The warning row about drops, once.
  std::optional<db::Log> drop_warning();

  struct JobIdCell;

  const TeleSettings settings_;
  mutable std::mutex state_mu_;
  TeleState state_;
  mutable std::mutex handle_mu_;  // also guards label_
  std::unique_ptr<std::thread> thread_;
  std::string label_ = "default";
  std::unique_ptr<JobIdCell> job_id_;
  std::atomic<const TeleDbConfig*> db_config_{nullptr};
  std::unique_ptr<TeleDbConfig> db_config_owned_;
  std::mutex slot_mu_;
  std::optional<TeleQueue::Rx> slot_;
  std::optional<SendBuffer> parked_;  // a paused thread's unwritten rows; under slot_mu_
  std::atomic<int32_t> queue_pid_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> drop_noticed_{false};
  std::atomic<bool> drop_row_sent_{false};
};

}  // namespace vorn::tracer
