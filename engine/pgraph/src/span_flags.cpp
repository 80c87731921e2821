/*
 * Holds process-wide tracking state in atomics and decodes span result and flag bytes. The
 * line-read state starts at 0 and can move to 1 or 2, or from 1 to 2, but nothing here leaves 2.
 * The process counter rises whether or not watching is on.
 */
#include "pgraph/span_flags.h"

#include <array>
#include <atomic>

#include "base/error.h"

namespace vorn::pgraph {

namespace {
// 0: not recorded yet, 1: recorded, 2: lost for good.
std::atomic<uint8_t> g_line_reads{0};
std::atomic<bool> g_processes_watched{false};
std::atomic<uint64_t> g_processes_started{0};
}  // namespace

bool processes_watched() { return g_processes_watched.load(std::memory_order_acquire); }
void watch_processes() { g_processes_watched.store(true, std::memory_order_release); }
uint64_t processes_started() { return g_processes_started.load(std::memory_order_acquire); }
void process_started() { g_processes_started.fetch_add(1, std::memory_order_acq_rel); }

bool line_reads_complete() { return g_line_reads.load(std::memory_order_acquire) == 1; }

void line_reads_recorded() {
  uint8_t expected = 0;
  // The exchange succeeds only from 0, so a call after line_reads_lost leaves the state at 2.
  g_line_reads.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void line_reads_lost() { g_line_reads.store(2, std::memory_order_release); }

std::string_view span_result_name(SpanResult r) {
  static constexpr std::array<std::string_view, kSpanResultCount> kNames = {
      "NOT_SET", "OK",     "FAILED",            "ERROR",          "SKIPPED_IN_CODE",   "KILLED",
      "XPASS",   "XFAIL",  "SKIPPED_BY_CONFIG", "INTERNAL_ERROR", "OK_FLAKY",          "SKIPPED_REDUNDANT",
      "SKIPPED_AFTER_ERROR", "TIMEOUT"};
  auto i = static_cast<uint8_t>(r);
  check(i < kSpanResultCount, "span result in range");
  // The enum value is the index, so kNames must keep the order of SpanResult.
  return kNames[i];
}

CoverageMode SpanFlags::coverage() const {
  // The system never writes bit 7; a byte with it set means corrupted memory or a caller bug.
  check((bits & 0x80) == 0, "span flag byte has bit 7 set");
  // For 0x50 the shift gives 2, Provisional; the low five bits, 16, are the fixture scope.
  return static_cast<CoverageMode>((bits >> 5) & 0x3);
}

}  // namespace vorn::pgraph
