// Feeds arbitrary bytes to the load-plan decoder: every input decodes or fails with the
// session's Encoding error; a decoded plan re-encodes to bytes that decode to it again.
#include <cstdlib>

#include "live/error.h"
#include "live/load_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::live;
  LoadPlan p;
  try {
    p = LoadPlan::decode({data, size});
  } catch (const SessionError& e) {
    if (!std::holds_alternative<Encoding>(e.kind())) std::abort();
    return 0;
  }
  if (LoadPlan::decode(p.encode()) != p) std::abort();
  return 0;
}
