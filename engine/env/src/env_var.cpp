/*
 * Copies the value out of getenv's storage first, then drops it if it is not valid UTF-8.
 */
#include "env/env_var.h"

#include <cstdlib>

#include "base/utf8.h"

namespace vorn::env {

std::optional<std::string> read_env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!utf8_valid(value)) return std::nullopt;
  return value;
}

}  // namespace vorn::env
