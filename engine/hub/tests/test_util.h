// Loopback helpers for the transport tests: a listener, and a proxy that cuts, stalls or
// refuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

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

}  // namespace vorn::hub::test
