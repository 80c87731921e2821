#include "tracer/tracer_config.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace vorn::tracer {

namespace {

// The value of an environment variable that is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(std::string_view(v))) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

TracerConfig TracerConfig::create(std::optional<uint8_t> level) {
  TracerConfig c;
  c.console_level = level.value_or(30);
  // The other processes (a test's children, whose standard error is the test's) print only
  // what is critical, unless the run debugs.
  c.secondary_console_level = level && *level < 20 ? *level : 50;
  c.logger_abs = env_text("VORN_LOGGER_ABS") == std::optional<std::string_view>("1");
  c.apply_env();
  return c;
}

void TracerConfig::apply_env() {
  if (auto trace = env_text("VORN_TRACE")) {
    const uint8_t level = *trace == "1" ? 5 : 10;
    console_level = secondary_console_level = level;
  } else if (auto debug = env_text("VORN_DEBUG")) {
    if (*debug == "1") {
      console_level = secondary_console_level = 10;
    } else {
      console_level = 30;
      secondary_console_level = 50;
    }
  }
}

}  // namespace vorn::tracer
