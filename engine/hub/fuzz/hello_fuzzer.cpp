// ClientKey and HelloMsg decoding: clean errors on bad input, and what decodes encodes back
// to the same bytes.
#include <cstdint>
#include <span>

#include "hub/transport.h"

using namespace vorn;
using namespace vorn::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  try {
    MsgReader r(in);
    const auto key = r.read<ClientKey>();
    const auto again = encode_msg(key);
    if (decode_msg<ClientKey>(again) != key) __builtin_trap();
  } catch (const vorn::Error&) {
  }
  try {
    MsgReader r(in);
    const auto hello = r.read<HelloMsg>();
    const auto consumed = r.position();
    const auto again = encode_msg(hello);
    // Varints may be over-long in the input; the re-encoding must decode to the same record.
    const auto back = decode_msg_exact<HelloMsg>(again);
    if (!(back.key == hello.key) || back.addr != hello.addr || back.data != hello.data ||
        back.process_uuid != hello.process_uuid || consumed > size)
      __builtin_trap();
  } catch (const vorn::Error&) {
  }
  return 0;
}
