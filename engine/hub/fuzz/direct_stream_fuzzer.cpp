// The direct connection's stream reader on arbitrary bytes from the peer: frames are read,
// decoded and refused without crashing, and the read ends in Closed or an error.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "hub/direct/direct_socket.h"

using namespace vorn;
using namespace vorn::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::set_min_level(log::Level::Critical);  // malformed frames are logged; keep runs quiet
  if (size > 64 * 1024) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 256 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const Uuid uuid = Uuid::from_u64_pair(1, 2);
  // Frames whose UUID field is all 0xAB are given the link's UUID, to reach the decoder.
  std::vector<uint8_t> bytes(data, data + size);
  for (size_t i = 0; i + kFrameHeaderLen <= bytes.size(); i += kFrameHeaderLen)
    if (bytes[i + 16] == 0xAB) std::memcpy(bytes.data() + i + 16, uuid.bytes().data(), 16);
  safe_write_all(sv[0], bytes);
  ::shutdown(sv[0], SHUT_WR);
  DirectSocketConn conn(sv[1], true, "fuzz", uuid);
  for (int i = 0; i < 1000; ++i) {
    try {
      const auto r = conn.read(std::chrono::nanoseconds::zero());
      if (r.kind != ReadResult::Kind::Messages) break;
    } catch (const vorn::Error&) {
      break;
    }
  }
  ::close(sv[0]);
  return 0;
}
