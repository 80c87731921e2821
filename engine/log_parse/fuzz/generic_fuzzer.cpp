// Format detection over the input's lines, the generic rule and level words.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log_parse/log_parse.h"

using namespace vorn::log_parse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // The `<=` keeps the empty piece after a final newline: "a\n" gives "a" and "", and empty input
  // gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  LogDescriptor d = detect(lines);
  // Lines alone give no zone offset.
  if (d.offset() != 0) abort();
  for (const std::string& l : lines) {
    auto g = LogDescriptor::generic().parse(l);
    // The generic rule must accept any line, and its message may not outgrow it.
    if (!g || g->msg.size() > l.size()) abort();
    (void)d.parse(l);
    auto lvl = level_from_word(l);
    if (lvl && (*lvl < 5 || *lvl > 50)) abort();
  }
  return 0;
}
