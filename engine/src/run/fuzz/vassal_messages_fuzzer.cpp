// Every message decoder of the vassal: the first byte picks the message, the rest is its body.
#include "roundtrip.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal_protocol.h"

using namespace vorn::run;

// The modulo maps all 256 byte values onto the eight cases, so none is wasted and no default is
// needed: byte 10 gives 10 % 8 = 2, the vassal init.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a message with.
  if (size == 0) return 0;
  const uint8_t which = data[0];
  ++data, --size;
  switch (which % 8) {
    case 0:
      vorn::scheduler::fuzz::decode_roundtrip<Vassal2WorkerMsg>(data, size);
      break;
    case 1:
      vorn::scheduler::fuzz::decode_roundtrip<Worker2VassalMsg>(data, size);
      break;
    case 2:
      // The same body is decoded twice here: first as a plain message, then through
      // decode_vassal_init, where any vorn::Error counts as a normal refusal. The round trip by
      // itself accepts only an IoError, and only from its first decode.
      vorn::scheduler::fuzz::decode_roundtrip<testing::VassalInit>(data, size);
      try {
        (void)decode_vassal_init<testing::StandInTypes>(std::span<const uint8_t>(data, size));
      } catch (const vorn::Error&) {
      }
      break;
    case 3:
      vorn::scheduler::fuzz::decode_roundtrip<testing::Sched2VassalMsg>(data, size);
      break;
    case 4:
      vorn::scheduler::fuzz::decode_roundtrip<testing::Vassal2SchedMsg>(data, size);
      break;
    case 5:
      vorn::scheduler::fuzz::decode_roundtrip<testing::CollectedTestsResult>(data, size);
      break;
    case 6:
      vorn::scheduler::fuzz::decode_roundtrip<testing::CollectedTestsMsg>(data, size);
      break;
    case 7:
      vorn::scheduler::fuzz::decode_roundtrip<CollectedTest>(data, size);
      break;
  }
  return 0;
}
