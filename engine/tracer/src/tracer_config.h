// The tracer's five settings; child processes receive them inside the run settings.
#pragma once

#include <cstdint>

namespace vorn::tracer {

struct TracerConfig {
  bool capture_console = true;          // console capture through a pseudo-terminal
  uint8_t console_level = 20;           // console level of a primary process
  uint8_t secondary_console_level = 50; // console level of every other process
  bool logger_abs = false;              // absolute local timestamps on the console
  bool send_telemetry = true;           // false: the sender discards instead of shipping

  friend bool operator==(const TracerConfig&, const TracerConfig&) = default;
};

}  // namespace vorn::tracer
