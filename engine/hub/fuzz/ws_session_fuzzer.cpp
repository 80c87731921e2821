// A client websocket fed arbitrary bytes from the relay, in chunks of a size the input picks:
// messages, would-block, or a clean error; never a crash or an allocation beyond the limit.
#include <cstdint>
#include <span>
#include <vector>

#include "hub/tunnel/ws_session.h"

using namespace vorn::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::vector<uint8_t> input(data + 1, data + size);
  WsSession ws(std::make_unique<MemoryTransport>(std::move(input), chunk, (data[0] & 0x80) != 0), {}, 1 << 16);
  try {
    for (int i = 0; i < 100000; ++i) {
      auto m = ws.next();
      if (!m && !ws.readable_without_poll()) break;
      if (m && m->data.size() > (1 << 16)) __builtin_trap();
    }
    ws.queue_binary(std::span<const uint8_t>(data, size));
    ws.flush();
  } catch (const vorn::Error&) {
  }
  return 0;
}
