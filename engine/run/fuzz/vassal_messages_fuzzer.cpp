// Every message decoder of the vassal: the first byte picks the message, the rest is its body.
#include <span>
#include <vector>

#include "base/error.h"
#include "base/msg_codec.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal_protocol.h"

using namespace vorn::run;

namespace {

// Whatever decodes encodes to bytes that decode and encode to the same bytes again. Compared
// as bytes: a float read from the wire may be NaN, which equals nothing.
template <class T>
void decode_roundtrip(const uint8_t* data, size_t size) {
  T value;
  try {
    value = vorn::decode_msg<T>(std::span<const uint8_t>(data, size));
  } catch (const vorn::IoError&) {
    return;
  }
  const std::vector<uint8_t> once = vorn::encode_msg(value);
  vorn::check(vorn::encode_msg(vorn::decode_msg_exact<T>(once)) == once, "a decoded message changed on its way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  ++data, --size;
  switch (which % 8) {
    case 0:
      decode_roundtrip<Vassal2WorkerMsg>(data, size);
      break;
    case 1:
      decode_roundtrip<Worker2VassalMsg>(data, size);
      break;
    case 2:
      decode_roundtrip<testing::VassalInit>(data, size);
      try {
        (void)decode_vassal_init<testing::StandInTypes>(std::span<const uint8_t>(data, size));
      } catch (const vorn::Error&) {
      }
      break;
    case 3:
      decode_roundtrip<testing::Sched2VassalMsg>(data, size);
      break;
    case 4:
      decode_roundtrip<testing::Vassal2SchedMsg>(data, size);
      break;
    case 5:
      decode_roundtrip<testing::CollectedTestsResult>(data, size);
      break;
    case 6:
      decode_roundtrip<testing::CollectedTestsMsg>(data, size);
      break;
    case 7:
      decode_roundtrip<CollectedTest>(data, size);
      break;
  }
  return 0;
}
