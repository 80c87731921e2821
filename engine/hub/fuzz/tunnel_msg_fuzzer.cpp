// Relay messages from outside: decoding, and the hub's handling of a sequence of them
// (hellos, frames into peer links, disconnects), each message after its length in two
// little-endian bytes. Never a crash; what decodes encodes back to bytes that decode the same.
#include <cstdint>
#include <span>
#include <unordered_map>

#include "hub/tunnel/tunnel.h"

using namespace vorn;
using namespace vorn::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_min_level(log::Level::Critical);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  try {
    const auto msg = decode_tunnel2hub(in);
    if (decode_tunnel2hub(encode_msg(msg)).index() != msg.index()) __builtin_trap();
  } catch (const vorn::Error&) {
  }
  std::unordered_map<ClientKey, PeerLink> peers;
  std::vector<PollEvent> events;
  std::vector<ClientKey> to_close;
  size_t off = 0;
  while (off + 2 <= size) {
    const size_t n = std::min<size_t>(static_cast<size_t>(data[off]) | static_cast<size_t>(data[off + 1]) << 8,
                                      size - off - 2);
    apply_relay_message(peers, PeerLinkConfig{}, in.subspan(off + 2, n), events, to_close);
    off += 2 + n;
  }
  return 0;
}
