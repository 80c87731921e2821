// get_owned of a 64 MiB value from a loopback peer against plain recv() of the same frame
// from the same peer: what framing, verification and the copy-out cost over the socket
// itself. Compare the two rates of one run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>

#include "crafted_peer.h"
#include "kv/kv_client.h"

namespace {

using vorn::kv::testing::CraftedPeer;
using vorn::kv::testing::frame;
using vorn::kv::testing::get_response;
using vorn::kv::testing::ItemSpec;
using vorn::kv::testing::Reply;

// One peer per size, answering every request with one frame built up front; only its
// req_id (written with a marker value, so the field is present) is patched per request.
struct Peer {
  static constexpr uint64_t kMarker = 0x5a5a5a5a5a5a5a5aULL;
  explicit Peer(size_t size)
      : answer(frame(get_response(kMarker, ItemSpec{std::string(size, 'v'), "", false, 1}))),
        id_at(answer.find(std::string(8, '\x5a'))),
        peer([this](const std::string& req) {
          uint64_t id = flatbuffers::GetRoot<vornsvc::kvwire::Request>(req.data())->req_id();
          std::memcpy(answer.data() + id_at, &id, 8);
          Reply r;
          r.ref = &answer;
          return r;
        }) {}
  std::string answer;
  size_t id_at;
  CraftedPeer peer;
};

void BM_KvGetOwned_Loopback(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  Peer p(size);
  auto kv = vorn::kv::KvClient::connect_tcp(p.peer.addr());
  uint8_t key = 'k';
  for (auto _ : state) {
    std::vector<uint8_t> v = kv.get_owned(vorn::kv::EntryKind::PGraph, {&key, 1});
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The same exchange with a bare socket: the request frame out, then recv() of exactly the
// answer's bytes into a buffer allocated once.
void BM_RawRecv_Loopback(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  Peer p(size);
  size_t answer = p.answer.size();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(p.peer.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect");
    return;
  }
  std::string req = frame(std::string(vorn::kv::build_get(0, vorn::kv::EntryKind::PGraph, {}).size(), '\0'));
  auto get = vorn::kv::build_get(0, vorn::kv::EntryKind::PGraph, {});
  std::memcpy(req.data() + 4, get.data(), get.size());
  std::vector<uint8_t> buf(answer);
  for (auto _ : state) {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < answer) {
      ssize_t n = ::recv(fd, buf.data() + got, answer - got, 0);
      if (n <= 0) {
        state.SkipWithError("recv");
        break;
      }
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_KvGetOwned_Loopback)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawRecv_Loopback)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
