// One format's line parse (the format index comes from the build). The parse must not crash;
// its groups must equal the expression's own captures, so the hand-cut Postgres groups are
// checked here too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log_parse/detail.h"
#include "log_parse/log_parse.h"

#ifndef VORN_FUZZ_FORMAT
#define VORN_FUZZ_FORMAT 0
#endif

using namespace vorn::log_parse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the descriptor's offset, in quarter hours around zero.
  int32_t offset = (static_cast<int32_t>(data[0]) - 128) * 900;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  auto d = LogDescriptor::with_pattern(VORN_FUZZ_FORMAT, offset);
  auto row = d.parse(line);
  Fields a, b;
  bool ma = match_fields(VORN_FUZZ_FORMAT, line, a);
  bool mb = match_fields_by_captures(VORN_FUZZ_FORMAT, line, b);
  if (ma != mb || ma != row.has_value() || ma != matches(VORN_FUZZ_FORMAT, line)) abort();
  if (ma && (a.ts != b.ts || a.pid != b.pid || a.lvl != b.lvl || a.msg != b.msg || a.thread != b.thread ||
             a.erl_pid != b.erl_pid))
    abort();
  if (row && row->msg != a.msg) abort();
  return 0;
}
