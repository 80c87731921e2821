// A stored dependency-discovery trace as the key-value service hands it back: the first byte
// picks a raw frame or the rest compressed honestly (so the decoder's own checks are reached),
// and whatever decodes must encode and decode to itself.
#include <cstdint>
#include <span>
#include <vector>

#include "live/error.h"
#include "run/dep_discovery.h"
#include "zstd/encoder.h"

using namespace vorn::run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool framed = data[0] & 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> frame;
  if (framed) {
    vorn::zstd::Encoder e(3);
    e.write_all(rest);
    frame = std::move(e).finish();
  } else {
    frame.assign(rest.begin(), rest.end());
  }
  DiscoveryTrace trace;
  try {
    trace = DiscoveryTrace::decode(frame);
  } catch (const vorn::live::SessionError&) {
    return 0;
  }
  if (!(DiscoveryTrace::decode(trace.encode()) == trace)) __builtin_trap();
  return 0;
}
