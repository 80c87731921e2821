/*
 * Gathers counters about coverage probes and flushes in one process and turns them into reports
 * that can be merged and logged. Probes and timers add to atomic counters, while the busiest code
 * units sit in a small table under its own mutex. create_report copies both into a plain report,
 * converting nanoseconds to coarser units. log_coverage_stats then merges reports with the same
 * label and prints each group.
 */
#include "run/coverage_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/uuid.h"
#include "pgraph/code_unit.h"
#include "pgraph/module.h"

namespace vorn::run {

namespace {

constexpr std::string_view kCoverageStatsLog = "vorn_run";

uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

// Relaxed loads make each counter correct by itself but not in step with the others, so a report
// made while probes run may show sums that do not quite add up.
uint64_t get(const CoverageStats::Counter& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

CoverageStats::CoverageStats() : stats_id_(Uuid::new_v4().to_string()), started_(std::chrono::steady_clock::now()) {}

// Keeps an approximate list of the most frequent units in a fixed number of slots. The slots hold
// plain pointers that create_report follows, so a unit must stay alive as long as reports are
// made.
void CoverageStats::record_hot_unit(const pgraph::CodeUnit* unit) {
  std::lock_guard lock(hot_mu_);
  HotUnit* smallest = &hot_[0];
  for (HotUnit& slot : hot_) {
    if (slot.unit == unit) {
      ++slot.count;
      return;
    }
    if (slot.count < smallest->count) smallest = &slot;
  }
  // The newcomer takes over the smallest slot together with its count: with counts 5, 2 and 9, a
  // new unit replaces the 2 and stands at 3. A count can therefore include hits of units that were
  // pushed out.
  smallest->unit = unit;
  ++smallest->count;
}

CoverageStatsReport CoverageStats::create_report(std::string label) {
  CoverageStatsReport r;
  r.label = std::move(label);
  r.stats_id = stats_id_;
  // Takes the number and advances the counter in one step, so reports made at the same time get
  // different numbers.
  r.seq = reports.fetch_add(1, std::memory_order_relaxed);
  r.collector_changes = get(collector_changes);
  r.promotions = get(promotions);
  r.demotions = get(demotions);
  r.collector_change_ms = get(collector_change_ns) / 1'000'000;
  r.collector_change_max_us = get(collector_change_max_ns) / 1'000;
  r.peak_collectors = get(peak_collectors);
  r.peak_seen_entries = get(peak_seen_entries);
  r.peak_bytes = get(peak_bytes);
  r.processes = 1;
  const uint64_t up = elapsed_ns(started_);
  // Whole seconds and the remainder are converted apart: 2,345,678,901 ns gives 2000 + 345 = 2345
  // ms.
  r.uptime_ms = up / 1'000'000'000 * 1000 + up % 1'000'000'000 / 1'000'000;
  r.probe_calls = get(probe_calls);
  r.already_hit = get(already_hit);
  r.while_loading = get(while_loading);
  r.first_hits = get(first_hits);
  r.probe_off_by_hit = get(probe_off_by_hit);
  r.no_collector = get(no_collector);
  r.probe_already_off = get(probe_already_off);
  r.one_time = get(one_time);
  const uint64_t timed = get(timed_calls);
  // Estimates the time of all calls from the timed ones: 10 timed calls of 5,000 ns together
  // average 500 ns, and 2,000,000 probe calls then give 1000 ms. The average is cut to whole
  // nanoseconds, and zero timed calls must not reach the division.
  r.probe_callback_ms = timed == 0 ? 0 : get(timed_ns) / timed * r.probe_calls / 1'000'000;
  r.probes_switched_on = get(probes_switched_on);
  r.probes_switched_off = get(probes_switched_off);
  r.requests = get(requests);
  r.flushes = get(flushes);
  r.flushes_sent = get(flushes_sent);
  r.bytes_sent = get(bytes_sent);
  r.lock_held_ms = get(lock_held_ns) / 1'000'000;
  r.lock_held_max_ms = get(lock_held_max_ns) / 1'000'000;
  std::lock_guard lock(hot_mu_);
  for (const HotUnit& slot : hot_) {
    if (slot.unit == nullptr) continue;
    // The name and start line serve as the key by which log() adds up the same function from
    // several reports. The sampled count is scaled by kSampleRate to estimate real calls.
    r.hot_units.emplace_back(fmt::format("{}:{}", slot.unit->module->inner->name, slot.unit->start_line),
                             slot.count * kSampleRate);
  }
  return r;
}

std::optional<ProbeCallTimer> ProbeCallTimer::start(CoverageStats* stats) {
  // Without stats there is no timer, so the caller pays for no clock reading here.
  if (stats == nullptr) return std::nullopt;
  return ProbeCallTimer(*stats);
}

void ProbeCallTimer::finish() {
  CoverageStats::add(stats_->timed_calls);
  CoverageStats::add(stats_->timed_ns, elapsed_ns(start_));
}

void FlushLockTimer::finish() {
  const uint64_t ns = elapsed_ns(start_);
  CoverageStats::add(stats_->lock_held_ns, ns);
  CoverageStats::raise(stats_->lock_held_max_ns, ns);
}

// Only the two longest-time fields take the maximum; the other numbers add up. The summed peaks
// may thus exceed what was in use at any one moment, since processes peak at different times. The
// label, id and sequence number stay those of this report.
void CoverageStatsReport::merge(const CoverageStatsReport& o) {
  auto sum = [](uint64_t& a, uint64_t b) { a += b; };
  sum(collector_changes, o.collector_changes);
  sum(promotions, o.promotions);
  sum(demotions, o.demotions);
  sum(collector_change_ms, o.collector_change_ms);
  collector_change_max_us = std::max(collector_change_max_us, o.collector_change_max_us);
  sum(peak_collectors, o.peak_collectors);
  sum(peak_seen_entries, o.peak_seen_entries);
  sum(peak_bytes, o.peak_bytes);
  sum(processes, o.processes);
  sum(uptime_ms, o.uptime_ms);
  sum(probe_calls, o.probe_calls);
  sum(already_hit, o.already_hit);
  sum(while_loading, o.while_loading);
  sum(first_hits, o.first_hits);
  sum(probe_off_by_hit, o.probe_off_by_hit);
  sum(no_collector, o.no_collector);
  sum(probe_already_off, o.probe_already_off);
  sum(one_time, o.one_time);
  sum(probe_callback_ms, o.probe_callback_ms);
  sum(probes_switched_on, o.probes_switched_on);
  sum(probes_switched_off, o.probes_switched_off);
  sum(requests, o.requests);
  sum(flushes, o.flushes);
  sum(flushes_sent, o.flushes_sent);
  sum(bytes_sent, o.bytes_sent);
  sum(lock_held_ms, o.lock_held_ms);
  lock_held_max_ms = std::max(lock_held_max_ms, o.lock_held_max_ms);
  // Names may now occur twice; log() groups them.
  hot_units.insert(hot_units.end(), o.hot_units.begin(), o.hot_units.end());
}

void CoverageStatsReport::log() const {
  std::vector<std::pair<std::string, uint64_t>> groups;
  {
    // The keys are views into the names in hot_units, which stay unchanged while the map lives.
    std::map<std::string_view, uint64_t> by_name;
    for (const auto& [name, count] : hot_units) by_name[name] += count;
    groups.reserve(by_name.size());
    for (const auto& [name, count] : by_name) groups.emplace_back(std::string(name), count);
  }
  // The map delivers names in order and the sort is stable, so equal counts are printed
  // alphabetically.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (groups.size() > 10) groups.resize(10);
  std::string hottest;
  for (const auto& [name, count] : groups) {
    if (!hottest.empty()) hottest += ", ";
    hottest += fmt::format("{} >={}", name, count);
  }
  log::info(kCoverageStatsLog,
            "Coverage stats {}: collector changes {} (promotions {}, demotions {}), {}ms, max {}us; peaks: collectors "
            "{}, seen entries {}, {} bytes",
            label, collector_changes, promotions, demotions, collector_change_ms, collector_change_max_us,
            peak_collectors, peak_seen_entries, peak_bytes);
  // Both times are summed over the merged processes, so this is their average share: 5 ms in
  // 10,000 ms is 0.0005, printed as 0.05%. An uptime of zero counts as 1 ms to avoid dividing by
  // zero.
  const double ratio =
      static_cast<double>(probe_callback_ms) / (uptime_ms == 0 ? 1.0 : static_cast<double>(uptime_ms));
  log::info(kCoverageStatsLog,
            "Coverage stats {}: {} processes, {}s up; probe calls {} (already hit {}, while loading {}, first hits {}, "
            "probe off by the hit {}, no collector {}, probe already off {}, one-time {}), ~{}ms in probe callbacks "
            "({:.4f}% of uptime); probes switched on {}, off {}; requests {}; flushes {} (sent {}, {} bytes), coverage "
            "lock held {}ms, max {}ms; hottest already-hit functions: {}",
            label, processes, uptime_ms / 1000, probe_calls, already_hit, while_loading, first_hits, probe_off_by_hit,
            no_collector, probe_already_off, one_time, probe_callback_ms, ratio * 100, probes_switched_on,
            probes_switched_off, requests, flushes, flushes_sent, bytes_sent, lock_held_ms, lock_held_max_ms, hottest);
  // Internal timings: the log file's, never the console's at its default level.
  if (ratio > 0.001) {
    // The ratio is a fraction, so the 0.001 tested above is the 0.1 percent printed here.
    log::info(kCoverageStatsLog, "Coverage stats {}: probe callbacks take {:.4f}% of uptime, above {:.4f}%", label, ratio * 100,
              0.1);
  }
  // Strictly above: a longest hold of 50 ms adds no line, 51 ms does.
  if (lock_held_max_ms > 50) {
    log::info(kCoverageStatsLog, "Coverage stats {}: a flush held the coverage lock {}ms, above {}ms", label, lock_held_max_ms,
              50);
  }
}

void log_coverage_stats(bool enabled, std::span<const CoverageStatsReport> reports) {
  if (!enabled) {
    log::info(kCoverageStatsLog, "Coverage stats are off");
    return;
  }
  std::vector<CoverageStatsReport> merged;
  // Only the label is compared, not the id or sequence number. Two reports of one process would be
  // counted twice, so pass one for each process.
  for (const CoverageStatsReport& r : reports) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.label == r.label; });
    if (it == merged.end()) {
      merged.push_back(r);
    } else {
      it->merge(r);
    }
  }
  // The label with the most estimated callback time comes first; ties keep the order in which
  // labels first appeared.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.probe_callback_ms > b.probe_callback_ms; });
  for (const CoverageStatsReport& r : merged) r.log();
}

}  // namespace vorn::run
