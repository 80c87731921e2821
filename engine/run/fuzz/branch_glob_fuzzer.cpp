// Branch patterns come from the administrator document in the database. Any pattern either
// does not compile or matches in bounded time, and agrees with the C library's fnmatch (no
// flags, C locale) wherever both define the meaning: patterns without character classes,
// equivalence classes or collating symbols.
#include <fnmatch.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "run/master_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // pattern NUL text
  const auto* begin = reinterpret_cast<const char*>(data);
  const auto* nul = static_cast<const char*>(std::memchr(begin, 0, size));
  if (!nul) return 0;
  const std::string pattern(begin, nul);
  const std::string text(nul + 1, begin + size);
  if (text.find('\0') != std::string::npos) return 0;
  auto glob = vorn::run::Glob::compile(pattern);
  if (!glob) return 0;
  const bool ours = glob->matches(text);
  for (const char* special : {"[:", "[=", "[."}) {
    if (pattern.find(special) != std::string::npos) return 0;
  }
  const bool libc = ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
  vorn::check(ours == libc, "branch glob disagrees with fnmatch");
  return 0;
}
