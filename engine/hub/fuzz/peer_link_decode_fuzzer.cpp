// PeerLink::decode on arbitrary headers and bodies: never crashes, never allocates beyond a
// fixed multiple of the body.
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "hub/peer_link.h"

using namespace vorn;
using namespace vorn::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::set_min_level(log::Level::Critical);  // malformed frames are logged; keep runs quiet
  if (size < kFrameHeaderLen) return 0;
  const Uuid uuid = Uuid::from_u64_pair(1, 2);
  std::array<uint8_t, kFrameHeaderLen> header;
  std::memcpy(header.data(), data, kFrameHeaderLen);
  // Most inputs carry this link's UUID, so decoding goes past the first check.
  if ((header[0] & 1) == 0) std::memcpy(header.data() + 16, uuid.bytes().data(), 16);
  PeerLinkConfig config;
  config.strict = (header[1] & 1) != 0;
  PeerLink link = PeerLink::create("fuzz", config, uuid, 1);
  link.queue(Bytes::from("queued"));
  (void)link.get_outbound();
  std::span<const uint8_t> body(data + kFrameHeaderLen, size - kFrameHeaderLen);
  // Two frames from the same input: the second sees the state the first left.
  for (int i = 0; i < 2; ++i) {
    auto msgs = link.decode(header, body);
    for (const auto& m : msgs)
      if (m.empty() || m.size() > (size_t{255} * body.size() + 64)) __builtin_trap();
    (void)link.get_outbound();
    (void)link.next_wake();
  }
  return 0;
}
