// Session transport throughput over loopback, 64 B to 1 MiB messages.
//   BM_Hub_RawTcp   the anchor: length-prefixed messages written in 64 KiB batches
//   BM_Hub_Direct   a direct client connection flushing every 64 KiB, polled by the hub
//   BM_Hub_DirectBg the same through the background client thread
//   BM_Hub_WsLink   two bare relay links through the stand-in relay: its forwarding capacity,
//                   the anchor of BM_Hub_Tunnel
//   BM_Hub_Tunnel   a tunnel client flushing every 64 KiB, through the relay to the tunnel hub
//   BM_Hub_ReplayLatency  a cut of the client's connection to the relay, to the hub's receipt
//                   of the message the cut lost (replayed after the holdoff); manual time
// "comp" variants send compressible payloads; BM_Hub_Lz4 is LZ4's own speed on them.
#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "hub/bg_client.h"
#include "hub/direct/direct_socket.h"
#include "hub/tunnel/tunnel.h"
#include "test_util.h"
#ifdef VORN_BENCH_RELAY
#include "net_fixture.h"
#endif

using namespace vorn;
using namespace vorn::hub;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBatch = 64 * 1024;
constexpr size_t kBytesPerIter = 16 << 20;

std::vector<uint8_t> payload(size_t n, bool compressible) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  if (compressible) {
    static const char words[] = "test_module::test_case passed in 0.013s; coverage 87% ";
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(words[i % (sizeof words - 1)] ^ (rng() % 16 == 0));
  } else {
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  }
  return v;
}

size_t msgs_per_iter(size_t size) { return std::max<size_t>(kBytesPerIter / size, 64); }

void BM_Hub_RawTcp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto msg = payload(size, state.range(1) != 0);
  const size_t n = msgs_per_iter(size);
  uint16_t port;
  const int lfd = vorn::hub::test::listen_loopback(port);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    const int c = ::accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 20);
    std::vector<uint8_t> body;
    uint32_t need = 0;
    size_t have = 0;
    std::vector<uint8_t> acc;
    while (!stop) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      acc.insert(acc.end(), buf.begin(), buf.begin() + r);
      size_t off = 0;
      while (true) {
        if (need == 0) {
          if (acc.size() - off < 4) break;
          std::memcpy(&need, acc.data() + off, 4);
          off += 4;
          have = 0;
        }
        const size_t take = std::min<size_t>(need - have, acc.size() - off);
        body.assign(acc.data() + off, acc.data() + off + take);  // the message is copied out
        have += take;
        off += take;
        if (have < need) break;
        need = 0;
        received.fetch_add(1, std::memory_order_release);
      }
      acc.erase(acc.begin(), acc.begin() + static_cast<ptrdiff_t>(off));
    }
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint64_t sent = 0;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t len = static_cast<uint32_t>(size);
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
      out.insert(out.end(), msg.begin(), msg.end());
      if (out.size() >= kBatch) {
        safe_write_all(s, out);
        out.clear();
      }
    }
    if (!out.empty()) safe_write_all(s, out);
    out.clear();
    sent += n;
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::sleep_for(20us);
  }
  stop = true;
  ::close(s);
  reader.join();
  ::close(lfd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <bool kBg>
void run_direct(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes msg(payload(size, state.range(1) != 0));
  const size_t n = msgs_per_iter(size);
  const size_t per_flush = std::max<size_t>(kBatch / size, 1);
  uint16_t port;
  DirectSocketHub hub(vorn::hub::test::listen_loopback(port));
  auto factory = DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port));
  std::unique_ptr<ClientConn> conn;
  if constexpr (kBg) {
    conn = factory.connect_bg(ClientKey::worker(1), {}, {});
  } else {
    conn = factory.connect(ClientKey::worker(1), {});
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread master([&] {
    while (!stop) {
      for (const auto& e : hub.poll(20ms, {}))
        if (e.kind == PollEvent::Kind::Message) received.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) conn->send(msg, (i + 1) % per_flush == 0 || i + 1 == n);
    sent += n;
    while (received.load(std::memory_order_acquire) < sent) {
      if constexpr (!kBg) (void)conn->read(0ns);  // serves the link's acknowledgements
      std::this_thread::sleep_for(20us);
    }
  }
  stop = true;
  master.join();
  conn.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Hub_Direct(benchmark::State& state) { run_direct<false>(state); }
void BM_Hub_DirectBg(benchmark::State& state) { run_direct<true>(state); }

#ifdef VORN_BENCH_RELAY
// ---- through the tunnel relay (the stand-in, over plain HTTP on loopback) ----

env::testing::StandIn& bench_relay() {
  static env::testing::StandIn s;
  return s;
}

TunnelFactory bench_factory() {
  TunnelFactory f;
  f.server = bench_relay().url();
  f.link_config.recv_timeout = 1h;  // a sender that never reads stays connected
  f.session_id = Uuid::new_v4();
  return f;
}

// Two bare links through the relay: a client's frames reach the listener as Data. The
// relay's own forwarding capacity, the anchor of the tunnel's numbers.
void BM_Hub_WsLink(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto msg = payload(size, state.range(1) != 0);
  const size_t n = msgs_per_iter(size);
  auto f = bench_factory();
  auto listener = WebsockLink::connect("listener", fmt::format("wss://talvek-web/tunnel/listen/{}", f.session_id.to_string()), f);
  auto client = WebsockLink::connect(
      "worker #1", TunnelClient::connect_url(f.session_id, ClientKey::worker(1), {}, Uuid::new_v4()), f);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = listener.read(20ms);
      for (const auto& m : r.messages)
        if (!m.empty() && m.data()[0] == 2) received.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) client.send(msg);
    sent += n;
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::sleep_for(20us);
  }
  stop = true;
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A tunnel client flushing every 64 KiB, polled by the tunnel hub on its own thread.
void BM_Hub_Tunnel(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes msg(payload(size, state.range(1) != 0));
  const size_t n = msgs_per_iter(size);
  const size_t per_flush = std::max<size_t>(kBatch / size, 1);
  auto f = bench_factory();
  auto hub = TunnelHub::create(f);
  auto conn = f.connect(ClientKey::worker(1), {});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread master([&] {
    while (!stop) {
      for (const auto& e : hub->poll(20ms, {}))
        if (e.kind == PollEvent::Kind::Message) received.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) conn->send(msg, (i + 1) % per_flush == 0 || i + 1 == n);
    sent += n;
    while (received.load(std::memory_order_acquire) < sent) {
      (void)conn->read(0ns);  // acknowledgements
      std::this_thread::sleep_for(20us);
    }
  }
  stop = true;
  master.join();
  conn.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The client's connection to the relay (through a cutting proxy) is cut by the next message
// it sends; the time until the hub receives that message is the reconnection, the holdoff
// and the replay. Arg: the holdoff in ms; everything else at the standard settings.
void BM_Hub_ReplayLatency(benchmark::State& state) {
  TunnelFactory f;
  f.server = bench_relay().url();
  f.link_config.holdoff = std::chrono::milliseconds(state.range(0));
  f.session_id = Uuid::new_v4();
  vorn::hub::test::RelayProxy proxy(bench_relay().web_port);
  auto hub = TunnelHub::create(f);
  TunnelFactory cf = f;
  cf.server = proxy.url();
  auto conn = cf.connect_bg(ClientKey::worker(1), {}, ThreadHandler{});
  auto wait_for = [&](std::string_view text) {
    const Instant end = Clock::now() + 60s;
    while (Clock::now() < end) {
      for (const auto& e : hub->poll(20ms, {})) {
        if (e.kind == PollEvent::Kind::Disconnected) state.SkipWithError("client disconnected");
        if (e.kind == PollEvent::Kind::Message && e.data.str() == text) return true;
      }
    }
    state.SkipWithError("message not delivered");
    return false;
  };
  conn->send(Bytes::from("warm-up"), true);
  if (!wait_for("warm-up")) return;
  int i = 0;
  double worst = 0;
  for (auto _ : state) {
    const std::string text = fmt::format("m{}", i++);
    proxy.cut(0);  // the message's first byte ends the connection
    const Instant start = Clock::now();
    conn->send(Bytes::from(text), true);
    if (!wait_for(text)) break;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, secs);
    state.SetIterationTime(secs);
  }
  state.counters["worst_s"] = worst;
  state.counters["cuts"] = proxy.cuts();
  conn->shutdown();
}
#endif

void BM_Hub_Lz4(benchmark::State& state) {
  const auto content = payload(static_cast<size_t>(state.range(0)), true);
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(content.size()))));
  std::vector<char> back(content.size());
  int written = 0;
  for (auto _ : state) {
    written = LZ4_compress_default(reinterpret_cast<const char*>(content.data()), out.data(),
                                   static_cast<int>(content.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(LZ4_decompress_safe(out.data(), back.data(), written, static_cast<int>(back.size())));
  }
  state.counters["ratio"] = static_cast<double>(content.size()) / written;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int comp : {0, 1})
    for (int64_t s : {64, 1024, 64 * 1024, 1 << 20}) b->Args({s, comp});
  b->ArgNames({"size", "comp"})->UseRealTime()->MinTime(0.3);
}

}  // namespace

BENCHMARK(BM_Hub_RawTcp)->Apply(sizes);
BENCHMARK(BM_Hub_Direct)->Apply(sizes);
BENCHMARK(BM_Hub_DirectBg)->Apply(sizes);
#ifdef VORN_BENCH_RELAY
BENCHMARK(BM_Hub_WsLink)->Apply(sizes);
BENCHMARK(BM_Hub_Tunnel)->Apply(sizes);
BENCHMARK(BM_Hub_ReplayLatency)->Arg(5000)->Arg(200)->ArgName("holdoff_ms")->UseManualTime()->Iterations(4);
#endif
BENCHMARK(BM_Hub_Lz4)->Arg(64 * 1024)->UseRealTime();
