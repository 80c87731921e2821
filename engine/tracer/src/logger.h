// The console logger: every event of base/log.h becomes a `logs` row of the caller's trace
// context, printed on the console when its level reaches the console level and shipped by
// the telemetry sender. Also the report of fatal errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "db/telemetry.h"

namespace vorn::tracer {

class Tracer;

// A log event's message and attributes; a repeated name keeps its first position and its
// last value. Values take their debug form: texts quoted with escapes, bytes in hex.
class LogExtractor {
 public:
  void record_message(std::string text) { message = std::move(text); }
  void record_str(std::string_view name, std::string_view value);
  void record_bool(std::string_view name, bool value);
  void record_i64(std::string_view name, int64_t value);
  void record_u64(std::string_view name, uint64_t value);
  void record_f64(std::string_view name, double value);
  void record_bytes(std::string_view name, std::span<const uint8_t> value);
  // A value already in its debug or display form (an error's text, a formatted field).
  void record_debug(std::string_view name, std::string value);
  // The message and fields of a base/log.h record (fields come formatted).
  void record(const log::Record& r);

  std::string message;
  db::StrMap attribs;
};

class Logger {
 public:
  // Installs the tracer as base/log.h's sink once (later calls do nothing): minimum level 10,
  // 5 when tracing; creates the console output.
  static void global_init();
  // One event: a row on the current context, printed at or above the console level, shipped
  // (trace rows only when tracing).
  static void handle_event(const log::Record& r);
  // A row from the Python side: printed when its level reaches the console level.
  static void handle_log(const db::Log& row);
  // One console line, whatever the level.
  static void print_log(const db::Log& row, std::string_view name);
  // Debug and trace events of our HTTP client are dropped before they become rows.
  static bool filtered_out(std::string_view target, uint8_t level);
  // The lowest level base/log.h passes on, from the tracer's primary console level.
  static void update_min_level(uint8_t primary_console_level);
};

// The report that the fatal hook writes: "vorn panic: {}\n{}" with the backtrace.
std::string panic_message(std::string_view description);
// The calling thread's backtrace, one frame per line with dladdr's names.
std::string capture_backtrace();
// The fatal hook: logs the panic at error level and flushes telemetry for at most 5 s.
void panic_hook(std::string_view description);

}  // namespace vorn::tracer
