// The stream client of the key-value service: one TCP or TLS connection, one exchange at a
// time, from creation to drop.
//
// Outside the protocol's own rules:
//   - connecting waits 10 s, and 60 s without a byte of progress fails the exchange with an
//     Io time-out (StreamLimits);
//   - an exchange that failed on the stream or on the answer's form leaves the stream at an
//     unknown point: the client is broken and every later call fails at once (callers
//     reconnect by creating a new client);
//   - in a forked child the connection is the parent's: every call is refused, and dropping
//     the client there only closes the descriptor (no TLS close_notify).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "env/tls_config.h"
#include "kv/provider.h"
#include "kv/stream.h"

namespace vorn::kv {

class KvClient final : public KvProvider {
 public:
  // Connects as the role's environment says: plain TCP when it is insecure, else TLS with
  // the role's client certificate, the server checked (TlsConfig::dangerous_client_config).
  // Throws kv::Error: Other with the step's context, Io when the TLS settings fail.
  static KvClient create(const env::RoleConfig& role_config, StreamLimits limits = {});
  // Plain TCP to "host:port".
  static KvClient connect_tcp(std::string_view addr, StreamLimits limits = {});

  KvClient(KvClient&& other) noexcept;
  KvClient& operator=(KvClient&&) = delete;
  ~KvClient() override;

  void put(EntryKind kind, Bytes key, Bytes value, Bytes metadata) override;
  void get(EntryKind kind, Bytes key, const EntryFn& consumer) override;
  void try_put(EntryKind kind, Bytes key, Bytes expected_md, Bytes value, Bytes metadata,
               const EntryFn& on_current) override;

  bool is_tls() const;
  // The id the next request will carry.
  uint64_t next_req_id() const;

 private:
  struct State;
  explicit KvClient(std::unique_ptr<State> st);
  void exchange(Op op, uint64_t id, const std::vector<uint8_t>& request, const EntryFn& consumer);
  uint64_t take_id();
  void check_process() const;

  std::unique_ptr<State> st_;
  pid_t creator_;
};

}  // namespace vorn::kv
