/*
 * Passes job rows from the callers to one background thread through a single waiting slot guarded
 * by mu_. Each queued row takes the next sequence number, and the thread publishes the number it
 * has dealt with, which is what save waits for. stop lets the slot drain and joins; a later row
 * starts a new thread.
 */
#include "scheduler/status_saver.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "env/services_outage.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {

StatusSaver::StatusSaver(InsertFn insert, std::chrono::nanoseconds limit) : insert_(std::move(insert)), limit_(limit) {}

StatusSaver::~StatusSaver() { stop(); }

uint64_t StatusSaver::enqueue(db::JobStatus row) {
  std::lock_guard lock(mu_);
  waiting_ = std::move(row);
  const uint64_t seq = ++queued_seq_;
  // Also true after stop. Were stopping_ left set, the new thread would exit after this row and
  // later ones would stay unwritten.
  if (!thread_.joinable()) {
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return seq;
}

void StatusSaver::submit(db::JobStatus row) { (void)enqueue(std::move(row)); }

bool StatusSaver::save(db::JobStatus row, std::optional<std::chrono::nanoseconds> wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::min(wait.value_or(limit_), limit_);
  const uint64_t seq = enqueue(std::move(row));
  std::unique_lock lock(mu_);
  // At least, not equal: if row 5 is replaced by row 6 while waiting, finishing 6 releases the
  // waiter for 5 as well.
  return cv_.wait_until(lock, deadline, [&] { return done_seq_ >= seq; });
}

void StatusSaver::stop() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined without the lock, which run needs in order to finish.
  thread_.join();
}

void StatusSaver::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return waiting_ || stopping_; });
    if (!waiting_) return;
    const db::JobStatus row = std::move(*waiting_);
    waiting_.reset();
    // Read before unlocking, while it still belongs to the row just taken.
    const uint64_t seq = queued_seq_;
    lock.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    try {
      insert_(row, limit_);
    } catch (const vorn::Error& e) {
      // The services out of reach: the master says so once, at the run's end.
      log::log(env::services_quiet() ? log::Level::Debug : log::Level::Error, kLogTarget,
               "Cannot save job status: {} t={:.3f}s", e, elapsed());
    }
    // A slow database on a busy machine is no fault of the run: noted, never shown on the console.
    if (elapsed() > 0.1) log::info(kLogTarget, "save_status took {:.3f}s", elapsed());
    lock.lock();
    done_seq_ = seq;
    cv_.notify_all();
  }
}

}  // namespace vorn::scheduler
