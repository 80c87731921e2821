// A span's outcome (`SpanResult`, one byte shared with the Python class of that name) and
// its flag word: the low byte (`SpanFlags`) holds the fixture scope and the coverage mode.
//
//   bit  26        25        24          23        22             16         7   6 5   4 ... 0
//       started   watched   line reads  self-timed remote-calls   sub-span   0   mode  fixture scope
//       process   processes                                                            (0 or 16..20)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "graph_serde/core/record.h"

namespace vorn::pgraph {

enum class SpanResult : uint8_t {
  NotSet = 0,
  Ok = 1,
  Failed = 2,
  Error = 3,
  SkippedInCode = 4,
  Killed = 5,
  XPass = 6,
  XFail = 7,
  SkippedByConfig = 8,
  InternalError = 9,
  OkFlaky = 10,
  SkippedRedundant = 11,
  SkippedAfterError = 12,
  Timeout = 13,
};

inline constexpr uint8_t kSpanResultCount = 14;

// Message form: the value as a varint; anything above 13 is malformed.
constexpr SpanResult msg_enum_last(SpanResult) { return SpanResult::Timeout; }

// Stored form: the enum "SpanResult" with discriminants 0..13 and no payload; no default.
constexpr auto graph_serde_describe(std::type_identity<SpanResult>) {
  return graph_serde::plain_enum<SpanResult, kSpanResultCount>("SpanResult");
}

// "NOT_SET", "OK", ... "TIMEOUT".
std::string_view span_result_name(SpanResult r);

// The result with that byte, if it is one of the 14.
constexpr std::optional<SpanResult> span_result_from_byte(uint64_t b) {
  if (b >= kSpanResultCount) return std::nullopt;
  return static_cast<SpanResult>(b);
}

enum class CoverageMode : uint8_t {
  Off = 0,          // no coverage span
  Shared = 1,       // one span per type and name, looked up in the live graph
  Provisional = 2,  // a fresh span merged into the graph when it finishes
  Anonymous = 3,    // provisional, then named or deduplicated by its dependency digest
};

// Bits of the wider flag word.
inline constexpr uint64_t kSpanFixtureScopeMask = 0x1F;
inline constexpr uint64_t kSpanCoverageMask = 0x60;
inline constexpr uint64_t kSpanSubSpan = 0x10000;
inline constexpr uint64_t kSpanRemoteCalls = 0x400000;
inline constexpr uint64_t kSpanSelfTimed = 0x800000;
// Set by a process whose probes record each read of a module-level value on the line that reads
// it (`CodeUnit::line_reads`): the span's collector then names every such value its code read.
// A span without it (an older record, a process that could not place such probes) stands for
// every such value of the units it ran.
inline constexpr uint64_t kSpanLineReads = 0x1000000;

// Set on a span started once its process watches the processes it starts (`watch_processes`).
// Without it the span may have started any.
inline constexpr uint64_t kSpanProcessesWatched = 0x2000000;
// The span's code started a process (a program run, an exec, a spawn or a fork) while it ran.
// An interpreter among them that the engine does not follow may run project code no record
// names.
inline constexpr uint64_t kSpanStartedProcess = 0x4000000;
// The bits that say what a span's record saw: a stored record keeps its own, a merge combines them.
inline constexpr uint64_t kSpanRecordBits = kSpanLineReads | kSpanProcessesWatched | kSpanStartedProcess;

// Whether this process's probes record line reads for every span it has started so far: not
// until `line_reads_recorded`, and never again after `line_reads_lost`.
bool line_reads_complete();
// The instrumentation places probes recording line reads from now on.
void line_reads_recorded();
// Some code of this process reads module-level values that no probe records.
void line_reads_lost();

// Whether this process counts the processes its code starts, from `watch_processes` on.
bool processes_watched();
void watch_processes();
// The count so far; `process_started` adds one (async-signal-safe: a lock-free counter).
uint64_t processes_started();
void process_started();

// The low byte of a span's flag word. Bit 7 is always clear.
struct SpanFlags {
  uint8_t bits = 0;

  static constexpr SpanFlags of_word(uint64_t flags) { return SpanFlags{static_cast<uint8_t>(flags)}; }

  // Bits 5-6. A byte with bit 7 set has no mode: that is an internal error (fatal).
  CoverageMode coverage() const;
  // 0 for none, else a code from 16 to 20.
  constexpr uint8_t fixture_scope() const { return bits & kSpanFixtureScopeMask; }
};

// The flag word the session API starts a span with: the fixture scope when it is a code from
// 16 to 20 (else none), the coverage mode, and the sub-span and self-timed bits.
constexpr uint64_t span_flag_word(uint8_t fixture_scope, CoverageMode mode, bool sub_span, bool self_timed) {
  uint64_t w = (fixture_scope >= 16 && fixture_scope <= 20 ? fixture_scope : 0) |
               (uint64_t{static_cast<uint8_t>(mode)} << 5);
  if (sub_span) w |= kSpanSubSpan;
  if (self_timed) w |= kSpanSelfTimed;
  return w;
}

}  // namespace vorn::pgraph

template <>
struct fmt::formatter<vorn::pgraph::SpanResult> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vorn::pgraph::SpanResult r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vorn::pgraph::span_result_name(r), ctx);
  }
};
