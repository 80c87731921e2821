// The web service's environment description: reading never crashes, refuses with an
// IoError only, and a record that reads writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "env/env_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::env::EnvConfig c;
  try {
    c = vorn::env::EnvConfig::from_json(text);
  } catch (const vorn::IoError&) {
    return 0;
  }
  std::string again = c.to_json();
  try {
    vorn::check(vorn::env::EnvConfig::from_json(again) == c, "written record reads back equal");
  } catch (const vorn::IoError&) {
    vorn::fatal("written record does not read back");
  }
  return 0;
}
