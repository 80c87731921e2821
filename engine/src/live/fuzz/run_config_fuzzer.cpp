// Feeds arbitrary bytes to the run-settings decoder: every input decodes or fails with the
// session's Encoding error; a decoded value re-encodes to bytes that decode to it again.
#include <cstdlib>

#include "live/error.h"
#include "live/session_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::live;
  RunConfig c;
  try {
    c = RunConfig::decode({data, size});
  } catch (const SessionError& e) {
    if (!std::holds_alternative<Encoding>(e.kind())) std::abort();
    return 0;
  }
  if (RunConfig::decode(c.encode()) != c) std::abort();
  return 0;
}
