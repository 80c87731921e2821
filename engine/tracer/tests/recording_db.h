// A TeleDb that records every insert, for the sender's tests. Inserts made on the sender
// thread ("tele sender") can be held at a gate to play a stuck database.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/telemetry.h"
#include "tracer/tele_db.h"
#include "tracer/tele_sender.h"

namespace vorn::tracer::testing {

// Sender settings that flush within 100 ms, so that the tests wait little.
inline TeleSettings fast() {
  TeleSettings s;
  s.max_wait = std::chrono::milliseconds(100);
  s.max_age = std::chrono::milliseconds(100);
  return s;
}

struct Insert {
  std::string table;
  std::vector<db::Span> spans;
  std::vector<db::SubSpan> sub_spans;
  std::vector<db::Log> logs;
  std::vector<db::Resource> resources;
  bool on_sender_thread = false;
  std::chrono::steady_clock::time_point at;

  size_t rows() const { return spans.size() + sub_spans.size() + logs.size() + resources.size(); }
};

inline bool on_sender_thread() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return std::strcmp(name, "tele sender") == 0;
}

class Store {
 public:
  void add(Insert in) {
    in.on_sender_thread = on_sender_thread();
    in.at = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (in.on_sender_thread) cv_.wait(lock, [&] { return !held_; });
    inserts_.push_back(std::move(in));
    cv_.notify_all();
  }
  std::vector<Insert> inserts() const {
    std::lock_guard lock(mu_);
    return inserts_;
  }
  // Waits until at least `n` inserts are recorded; false after `limit`.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inserts_.size() >= n; });
  }
  // Sender-thread inserts wait at the gate while held.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until an insert has entered (also one held at the gate).
  bool wait_entered(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }
  std::atomic<size_t> made{0};  // clients built

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Insert> inserts_;
  size_t entered_ = 0;
  bool held_ = false;
};

class RecordingDb final : public TeleDb {
 public:
  explicit RecordingDb(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  void insert_spans(std::span<const db::Span> rows) override {
    store_->add(Insert{"spans", {rows.begin(), rows.end()}, {}, {}, {}});
  }
  void insert_sub_spans(std::span<const db::SubSpan> rows) override {
    store_->add(Insert{"sub_spans", {}, {rows.begin(), rows.end()}, {}, {}});
  }
  void insert_logs(std::span<const db::Log> rows) override {
    store_->add(Insert{"logs", {}, {}, {rows.begin(), rows.end()}, {}});
  }
  void insert_resource(const db::Resource& row) override { store_->add(Insert{"resources", {}, {}, {}, {row}}); }

 private:
  std::shared_ptr<Store> store_;
};

using NullDb = NullTeleDb;

inline TeleDbConfig recording(std::shared_ptr<Store> store, env::EnvType typ = env::EnvType::Local) {
  return TeleDbConfig{typ, [store] {
                        ++store->made;
                        return std::unique_ptr<TeleDb>(new RecordingDb(store));
                      }};
}

inline db::Span span_row(uint64_t id, std::string name = "s") {
  db::Span s = db::Span::create("test", std::move(name));
  s.id = id;
  return s;
}

inline std::vector<uint64_t> span_ids(const std::vector<Insert>& ins) {
  std::vector<uint64_t> ids;
  for (const auto& i : ins)
    for (const auto& s : i.spans) ids.push_back(s.id);
  return ids;
}

inline db::Log log_row(std::string msg) {
  db::Log l;
  l.msg = std::move(msg);
  l.level = 20;
  return l;
}

}  // namespace vorn::tracer::testing
