// Direct TCP transport: each client holds one TCP connection to the master's listener, opens
// it with a length-prefixed hello and then exchanges peer-link frames over it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/peer_link.h"
#include "hub/transport.h"

namespace vorn::hub {

// Writes the whole range with MSG_NOSIGNAL, retrying interrupted calls. Throws IoError
// (WriteZero "write returned 0", or the system error).
void safe_write_all(int fd, std::span<const uint8_t> bytes);

class DirectSocketConn final : public FdClientConn {
 public:
  // Takes the socket over.
  DirectSocketConn(int fd, bool strict, std::string name, Uuid process_uuid);
  ~DirectSocketConn() override;
  DirectSocketConn(const DirectSocketConn&) = delete;
  DirectSocketConn& operator=(const DirectSocketConn&) = delete;

  void send(Bytes message, bool flush) override;
  ReadResult read(std::optional<nanoseconds> timeout) override;
  void shutdown() override;
  int as_fd() const override { return fd_; }
  Instant next_wake(Instant now) override { return now + std::chrono::seconds(3600); }

  // Unread bytes in the read buffer.
  bool buffered() const { return pos_ < end_; }
  // How long `shutdown` waits for the peer's end of stream (5 s; shorter in tests).
  void set_shutdown_wait(nanoseconds d) { shutdown_wait_ = d; }

  PeerLink peer;

 private:
  void check_process() const;
  void read_exact(uint8_t* dst, size_t n);
  void read_body(std::vector<uint8_t>& body, size_t n);
  size_t fill();

  int fd_;
  uint32_t pid_;
  nanoseconds shutdown_wait_ = std::chrono::seconds(5);
  std::array<uint8_t, 8192> buf_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

class DirectSocketFactory final : public ClientConnFactory {
 public:
  // A leading "direct:" is removed from the address.
  static DirectSocketFactory create(std::string_view address);

  std::unique_ptr<FdClientConn> connect(const ClientKey& key, std::vector<uint8_t> hello_data) override;
  std::unique_ptr<BgClient> connect_bg(const ClientKey& key, std::vector<uint8_t> hello_data,
                                       ThreadHandler handler) override;
  std::unique_ptr<DirectSocketConn> connect_direct(const ClientKey& key, std::vector<uint8_t> hello_data);

  std::string addr;
  bool strict = true;
  // Presented in every hello; the master refuses a hello without its run's secret.
  RunSecret secret;
};

// Limits the master puts on its clients, so that no client can stall the poll loop.
struct DirectHubLimits {
  nanoseconds hello_timeout = std::chrono::seconds(10);  // until the hello is whole
  uint32_t max_hello_len = 1u << 20;
  nanoseconds io_timeout = std::chrono::seconds(30);  // a blocked read or write of a frame
};

class DirectSocketHub final : public Hub {
 public:
  // Takes the listening socket over. Only hellos that present `secret` are taken; any other
  // is logged and its connection closed, and a live connection of its key stays.
  explicit DirectSocketHub(int listener, DirectHubLimits limits = {}, RunSecret secret = {});
  ~DirectSocketHub() override;
  DirectSocketHub(const DirectSocketHub&) = delete;
  DirectSocketHub& operator=(const DirectSocketHub&) = delete;

  std::vector<PollEvent> poll(std::optional<nanoseconds> timeout, std::span<const int> extra_fds) override;
  void send(const ClientKey& key, const Uuid& process_uuid, std::vector<uint8_t> message) override;
  void close_client(const ClientKey& key, const Uuid& process_uuid) override;
  void shutdown() override;

  size_t client_count() const { return clients_.size(); }
  size_t pending_hello_count() const { return hellos_.size(); }

 private:
  struct PendingHello {
    int fd;
    Instant deadline;
    std::vector<uint8_t> buf;  // the length prefix, then the hello as it arrives
  };
  // Reads what the socket has; returns the hello once whole, or drops the socket (true).
  bool advance_hello(PendingHello& p, std::vector<PollEvent>& events);
  void accept_one();

  std::unordered_map<ClientKey, std::unique_ptr<DirectSocketConn>> clients_;
  std::vector<PendingHello> hellos_;
  int listener_;
  bool strict_ = true;
  DirectHubLimits limits_;
  RunSecret secret_;
  // Found by `send` or a failure after events were already taken; handed out by the next poll.
  std::vector<PollEvent> carried_;
  std::exception_ptr carried_error_;
};

}  // namespace vorn::hub
