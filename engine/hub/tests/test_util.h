// Loopback helpers for the transport tests: a listener, and a proxy that cuts, stalls or
// refuses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::hub::test {

// A listening TCP socket on 127.0.0.1 with a free port; returns the descriptor.
int listen_loopback(uint16_t& port);
std::string loopback_addr(uint16_t port);

// Forwards one connection to `target_port`; after `cut_after` bytes from client to server
// it closes both sides (0: never), or with `stall` stops forwarding instead.
class CutProxy {
 public:
  CutProxy(uint16_t target_port, size_t cut_after, bool stall = false);
  ~CutProxy();
  uint16_t port() const { return port_; }
  size_t forwarded() const { return forwarded_.load(); }

 private:
  void run();
  int listener_ = -1;
  uint16_t port_ = 0;
  uint16_t target_;
  size_t cut_after_;
  bool stall_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> forwarded_{0};
  std::thread thread_;
};

// Forwards every connection to `target_port`, each direction on its own thread. `cut(after)`
// cuts the connections open now once `after` more bytes have passed through them (either
// direction, so a cut falls anywhere: inside a TLS record or a websocket frame).
class RelayProxy {
 public:
  // Listens at once; forwards once started (a forked child must not inherit its threads).
  explicit RelayProxy(uint16_t target_port, bool start_now = true);
  ~RelayProxy();
  void start();
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void cut(int64_t after);
  // Cuts every connection now and refuses new ones for `d`: the relay out of reach.
  void blackout(std::chrono::milliseconds d);
  int cuts() const { return cuts_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::atomic<int64_t> budget{INT64_MAX};
    std::atomic<bool> cut{false};
  };
  void accept_loop();
  void pump(std::shared_ptr<Pair> p, bool upstream);
  int listener_ = -1;
  uint16_t port_ = 0;
  uint16_t target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> refuse_until_ns_{0};  // steady clock
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vorn::hub::test
