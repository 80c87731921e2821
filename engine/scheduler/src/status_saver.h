// Writes job rows off the scheduling thread, so that a slow or silent database never holds
// up the distribution of tests: one insert in flight, a newer row replacing one still
// waiting. Explicit saves wait for their own row, up to the time limit in all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "db/job_status.h"

namespace vorn::scheduler {

class StatusSaver {
 public:
  // `insert` writes one row within the given limit, throwing vorn::Error on failure.
  using InsertFn = std::function<void(const db::JobStatus&, std::chrono::nanoseconds limit)>;
  StatusSaver(InsertFn insert, std::chrono::nanoseconds limit);
  ~StatusSaver();
  StatusSaver(const StatusSaver&) = delete;
  StatusSaver& operator=(const StatusSaver&) = delete;

  // Queues the row (replacing a waiting one) and returns at once. Starts the thread lazily.
  void submit(db::JobStatus row);
  // Queues the row and waits until it was written or failed, at most `wait` (the limit when
  // none) in all; a row not written by then stays queued. Returns whether it was done in time.
  bool save(db::JobStatus row, std::optional<std::chrono::nanoseconds> wait = {});
  // Finishes what is queued, then joins the thread (the process forks single-threaded next).
  void stop();

 private:
  uint64_t enqueue(db::JobStatus row);
  void run();

  InsertFn insert_;
  std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<db::JobStatus> waiting_;
  uint64_t queued_seq_ = 0;  // of the newest row queued
  uint64_t done_seq_ = 0;    // of the newest row written or failed
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorn::scheduler
