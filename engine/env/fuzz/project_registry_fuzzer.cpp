// The registry reader on arbitrary bytes: it parses or fails with an error, and what it
// parses writes back to text that reads as the same registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "env/project_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorn::env::ProjectRegistry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ProjectRegistry reg;
  try {
    reg = ProjectRegistry::parse(text);
  } catch (const vorn::Error&) {
    return 0;
  }
  // Parsed texts are valid UTF-8, so the registry always writes back.
  const std::string out = reg.dump();
  if (ProjectRegistry::parse(out).by_uri != reg.by_uri) std::abort();
  if (ProjectRegistry::parse(out).dump() != out) std::abort();
  return 0;
}
