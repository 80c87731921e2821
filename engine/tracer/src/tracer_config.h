// The tracer's five settings; child processes receive them inside the run settings as five
// bytes (capture, level, secondary level, absolute flag, telemetry flag).
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

namespace vorn::tracer {

struct TracerConfig {
  bool capture_console = true;           // console capture through a pseudo-terminal
  uint8_t console_level = 30;            // console level of the run's processes
  uint8_t secondary_console_level = 50;  // console level of every other process (a test's child)
  bool logger_abs = false;               // absolute local timestamps on the console
  bool send_telemetry = true;            // false: the sender discards instead of shipping

  // `level` (and, below 20, the secondary level too) when given, else 30 and 50; `logger_abs`
  // from VORN_LOGGER_ABS ("1"); then apply_env.
  static TracerConfig create(std::optional<uint8_t> level = std::nullopt);
  // VORN_TRACE (5 for "1", else 10) wins over VORN_DEBUG (10 for "1", else 30 and 50); a
  // variable whose value is not UTF-8 counts as absent.
  void apply_env();

  static auto msg_fields(auto& self) {
    return std::tie(self.capture_console, self.console_level, self.secondary_console_level, self.logger_abs,
                    self.send_telemetry);
  }
  friend bool operator==(const TracerConfig&, const TracerConfig&) = default;
};

}  // namespace vorn::tracer
