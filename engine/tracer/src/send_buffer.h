// The sender thread's rows, one list per table, written in batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "db/telemetry.h"
#include "tracer/tele_db.h"
#include "tracer/tele_message.h"

namespace vorn::tracer {

// A thread's deadlock deadline, armed by a Kick with a time-out.
struct Kicker {
  std::chrono::nanoseconds timeout{0};
  std::chrono::steady_clock::time_point deadline;
};
// By kernel thread id.
using KickerTable = std::map<uint32_t, Kicker>;

// Owned by the sender thread alone: no lock.
class SendBuffer {
 public:
  static constexpr size_t kBatchRows = 1000;

  // A list is written as soon as it holds more than `batch_rows` rows.
  explicit SendBuffer(size_t batch_rows = kBatchRows) : batch_rows_(batch_rows) {}

  // Applies one wait's outcome; false when the sender thread must end (Stop, or the queue
  // lost its sending end). Both write everything first, but a pause (Stop without write).
  bool handle_received(Received r, TeleDb& db, KickerTable& kickers);

  // Writes every list (spans, sub-spans, logs; empty ones skipped) and forgets the rows.
  void flush(TeleDb& db);
  void flush_spans(TeleDb& db);
  void flush_sub_spans(TeleDb& db);
  void flush_logs(TeleDb& db);

  // When the oldest row not yet written arrived; none when nothing waits.
  std::optional<std::chrono::steady_clock::time_point> oldest_unwritten() const { return oldest_unwritten_; }
  bool empty() const { return spans_.empty() && sub_spans_.empty() && logs_.empty(); }
  size_t size() const { return spans_.size() + sub_spans_.size() + logs_.size(); }

 private:
  template <class T>
  void added(std::vector<T>& list, void (SendBuffer::*write)(TeleDb&), TeleDb& db);

  size_t batch_rows_;
  std::vector<db::Span> spans_;
  std::vector<db::Log> logs_;
  std::vector<db::SubSpan> sub_spans_;
  std::optional<std::chrono::steady_clock::time_point> oldest_unwritten_;
};

}  // namespace vorn::tracer
