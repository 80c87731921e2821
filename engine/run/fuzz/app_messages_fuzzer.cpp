// The messages an application process and its master read from each other.
#include "lpath/logical_root.h"
#include "roundtrip.h"
#include "run/app_messages.h"

using namespace vorn::run;

// The first byte selects the message type and is not part of the body: 4 % 3 = 1 decodes the
// remaining bytes as App2MasterMsg. An empty input has no such byte and returns early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once per process, so the registry is set up before the first decode
  // and not again for later inputs.
  static const bool roots = (vorn::lpath::LogicalRootRegistry::init(), true);
  (void)roots;
  if (size == 0) return 0;
  const uint8_t which = data[0];
  ++data, --size;
  switch (which % 3) {
    case 0: vorn::scheduler::fuzz::decode_roundtrip<AppHelloReply>(data, size); break;
    case 1: vorn::scheduler::fuzz::decode_roundtrip<App2MasterMsg>(data, size); break;
    case 2: vorn::scheduler::fuzz::decode_roundtrip<Master2AppMsg>(data, size); break;
  }
  return 0;
}
