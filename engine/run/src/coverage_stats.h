// A process's own coverage-instrumentation cost: counters the switchboard, the probe
// callbacks and the flushes update, and the cumulative, labelled, numbered report the master
// merges per label and logs.
//
// Counters are relaxed atomics: probes and collector changes update them under the
// interpreter lock, flushes under the coverage lock only, and `create_report` reads them
// without any lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::pgraph {
class CodeUnit;
}

namespace vorn::run {

struct CoverageStatsReport {
  std::string label;
  std::string stats_id;
  uint64_t seq = 0;
  uint64_t collector_changes = 0;
  uint64_t promotions = 0;
  uint64_t demotions = 0;
  uint64_t collector_change_ms = 0;
  uint64_t collector_change_max_us = 0;
  uint64_t peak_collectors = 0;
  uint64_t peak_seen_entries = 0;
  uint64_t peak_bytes = 0;
  uint64_t processes = 0;
  uint64_t uptime_ms = 0;
  uint64_t probe_calls = 0;
  uint64_t already_hit = 0;
  uint64_t while_loading = 0;
  uint64_t first_hits = 0;
  uint64_t probe_off_by_hit = 0;
  uint64_t no_collector = 0;
  uint64_t probe_already_off = 0;
  uint64_t one_time = 0;
  uint64_t probe_callback_ms = 0;
  uint64_t probes_switched_on = 0;
  uint64_t probes_switched_off = 0;
  uint64_t requests = 0;
  uint64_t flushes = 0;
  uint64_t flushes_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t lock_held_ms = 0;
  uint64_t lock_held_max_ms = 0;
  std::vector<std::pair<std::string, uint64_t>> hot_units;

  static auto msg_fields(auto& s) {
    return std::tie(s.label, s.stats_id, s.seq, s.collector_changes, s.promotions, s.demotions, s.collector_change_ms,
                    s.collector_change_max_us, s.peak_collectors, s.peak_seen_entries, s.peak_bytes, s.processes,
                    s.uptime_ms, s.probe_calls, s.already_hit, s.while_loading, s.first_hits, s.probe_off_by_hit,
                    s.no_collector, s.probe_already_off, s.one_time, s.probe_callback_ms, s.probes_switched_on,
                    s.probes_switched_off, s.requests, s.flushes, s.flushes_sent, s.bytes_sent, s.lock_held_ms,
                    s.lock_held_max_ms, s.hot_units);
  }
  friend bool operator==(const CoverageStatsReport&, const CoverageStatsReport&) = default;

  // Adds `other` in; label, stats id and seq stay.
  void merge(const CoverageStatsReport& other);
  void log() const;
};

// Merges per label and logs each, largest probe-callback time first.
void log_coverage_stats(bool enabled, std::span<const CoverageStatsReport> reports);

class CoverageStats {
 public:
  using Counter = std::atomic<uint64_t>;
  static constexpr size_t kHotSlots = 16;
  // One probe call and one already-hit call in this many are sampled.
  static constexpr uint64_t kSampleRate = 1024;

  CoverageStats();

  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static void raise(Counter& c, uint64_t v) {
    uint64_t cur = c.load(std::memory_order_relaxed);
    while (v > cur && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }

  // Called under the interpreter lock for one already-hit call in 1024.
  void record_hot_unit(const pgraph::CodeUnit* unit);
  CoverageStatsReport create_report(std::string label);

  const std::string& stats_id() const { return stats_id_; }

  Counter reports{0};
  Counter collector_changes{0}, promotions{0}, demotions{0}, collector_change_ns{0}, collector_change_max_ns{0};
  Counter peak_collectors{0}, peak_seen_entries{0}, peak_bytes{0};
  Counter probe_calls{0}, already_hit{0}, while_loading{0}, first_hits{0}, probe_off_by_hit{0}, no_collector{0},
      probe_already_off{0}, one_time{0};
  Counter timed_calls{0}, timed_ns{0};
  Counter probes_switched_on{0}, probes_switched_off{0};
  Counter requests{0}, flushes{0}, flushes_sent{0}, bytes_sent{0}, lock_held_ns{0}, lock_held_max_ns{0};

 private:
  struct HotUnit {
    const pgraph::CodeUnit* unit = nullptr;
    uint64_t count = 0;
  };
  std::string stats_id_;
  std::chrono::steady_clock::time_point started_;
  std::mutex hot_mu_;  // the table is tiny and touched once in 1024 already-hit calls
  std::array<HotUnit, kHotSlots> hot_{};
};

// Times one sampled probe callback; empty when statistics are off or the call is not sampled.
class ProbeCallTimer {
 public:
  static std::optional<ProbeCallTimer> start(CoverageStats* stats);
  void finish();

 private:
  explicit ProbeCallTimer(CoverageStats& s) : stats_(&s), start_(std::chrono::steady_clock::now()) {}
  CoverageStats* stats_;
  std::chrono::steady_clock::time_point start_;
};

// Times one flush's hold of the coverage lock.
class FlushLockTimer {
 public:
  explicit FlushLockTimer(CoverageStats& s) : stats_(&s), start_(std::chrono::steady_clock::now()) {}
  void finish();

 private:
  CoverageStats* stats_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vorn::run
