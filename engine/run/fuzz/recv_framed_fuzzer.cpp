// The channel readers under random chunkings: the bytes go through a socket pair in pieces
// whose sizes come from the input, and every split must give the same messages and the same
// final outcome as the whole stream read at once.
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "run/vassal_protocol.h"

using namespace vorn::run;

namespace {

// Messages by their encodings: floats read from the wire may be NaN, which equals nothing.
struct Outcome {
  std::vector<std::vector<uint8_t>> msgs;
  bool broken = false;
  bool operator==(const Outcome&) const = default;
};

const ChannelSettings kSettings{.max_frame = 1 << 16, .warn_frame = 1 << 16};

// Feeds `stream` in the given pieces and drains after each one.
template <class Msg, class Recv>
Outcome run(const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces, Recv recv) {
  Outcome out;
  ChannelPair ch = make_channel_pair();
  set_nonblocking(ch.worker.get(), true);
  std::vector<uint8_t> buf;
  size_t off = 0;
  size_t k = 0;
  while (off < stream.size() && !out.broken) {
    const size_t n = std::min(stream.size() - off, pieces.empty() ? stream.size() : pieces[k++ % pieces.size()]);
    write_all(ch.worker.get(), std::span(stream.data() + off, n));
    off += n;
    try {
      while (auto m = recv(ch.vassal.get(), buf)) out.msgs.push_back(vorn::encode_msg(*m));
    } catch (const ChannelBroken&) {
      out.broken = true;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: piece count n (1 byte), n piece sizes (1 byte each, 0 read as 1), then the stream.
  if (size < 1) return 0;
  const size_t n = data[0] % 16;
  if (size < 1 + n) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < n; ++i) pieces.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  std::vector<uint8_t> stream(data + 1 + n, data + size);
  if (stream.size() > 8192) return 0;  // below the socket buffer: the writer never blocks

  auto w2v = [](int fd, std::vector<uint8_t>& buf) { return recv_worker_msg(fd, buf, kSettings); };
  auto v2w = [](int fd, std::vector<uint8_t>& buf) { return recv_framed(fd, buf, kSettings); };
  const Outcome whole_a = run<Worker2VassalMsg>(stream, {}, w2v);
  const Outcome split_a = run<Worker2VassalMsg>(stream, pieces, w2v);
  vorn::check(whole_a == split_a, "worker messages differ between chunkings");
  const Outcome whole_b = run<Vassal2WorkerMsg>(stream, {}, v2w);
  const Outcome split_b = run<Vassal2WorkerMsg>(stream, pieces, v2w);
  vorn::check(whole_b == split_b, "vassal messages differ between chunkings");
  return 0;
}
