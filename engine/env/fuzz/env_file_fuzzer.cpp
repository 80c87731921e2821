// Env-file text: parsing never fails, and every key and value it yields is trimmed text
// taken from one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "env/home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vorn::utf8_valid(text)) return 0;
  vorn::env::EnvMap m = vorn::env::parse_env_text(text);
  for (const auto& [k, v] : m) {
    vorn::check(k.find('\n') == std::string::npos && v.find('\n') == std::string::npos, "line split");
    vorn::check(k.find('=') == std::string::npos, "key holds no =");
    vorn::check(text.find(k) != std::string_view::npos && text.find(v) != std::string_view::npos,
                "entries come from the text");
  }
  vorn::check(vorn::env::parse_env_text(text) == m, "parsing is deterministic");
  return 0;
}
