// One worker-channel message over a socket pair: encode, write, poll and decode a TestStarted
// (BM_VassalChannel_Frame) beside a raw write, poll and read of the same frame bytes
// (BM_VassalChannel_Raw). The frame path should stay within 1.5× of the raw one.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "run/vassal_protocol.h"

namespace {

using namespace vorn::run;

Worker2VassalMsg started() {
  return w2v::TestStarted{{1234, std::nullopt}, "tests/test_orders.py::TestOrders::test_refund[card-eur]",
                          std::chrono::seconds(300)};
}

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, -1);
}

void BM_VassalChannel_Frame(benchmark::State& state) {
  ChannelPair ch = make_channel_pair();
  const Worker2VassalMsg msg = started();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    send(ch.worker.get(), msg);
    std::optional<Worker2VassalMsg> got;
    while (!got) {
      wait_readable(ch.vassal.get());
      got = recv_worker_msg(ch.vassal.get(), buf);
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_VassalChannel_Frame);

void BM_VassalChannel_Raw(benchmark::State& state) {
  ChannelPair ch = make_channel_pair();
  const std::vector<uint8_t> frame = encode_frame(started());
  uint8_t in[512];
  for (auto _ : state) {
    write_all(ch.worker.get(), frame);
    size_t got = 0;
    while (got < frame.size()) {
      wait_readable(ch.vassal.get());
      const ssize_t n = ::recv(ch.vassal.get(), in + got, sizeof in - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_VassalChannel_Raw);

}  // namespace
