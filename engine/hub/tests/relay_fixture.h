// The relay tests' shared pieces: short link settings, a factory for a server, and one
// stand-in daemon (the relay) per test program, started on first use and stopped at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/tls_config.h"
#include "hub/tunnel/websock_link.h"
#include "net_fixture.h"

namespace vorn::hub::test {

// Short settings for everything that waits.
inline PeerLinkConfig quick() {
  using namespace std::chrono_literals;
  PeerLinkConfig c;
  c.ping_interval = 10s;
  c.recv_timeout = 20s;
  c.connect_deadline = 5s;
  c.backoff_initial = 50ms;
  c.backoff_max = 200ms;
  c.holdoff = 100ms;
  c.ack_delay = 20ms;
  return c;
}

inline TunnelFactory factory_for(std::string server, PeerLinkConfig config = quick(),
                                 std::shared_ptr<const env::TlsConfig> tls = nullptr) {
  TunnelFactory f;
  f.server = std::move(server);
  f.link_config = config;
  f.tls = std::move(tls);
  f.session_id = Uuid::new_v4();
  return f;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::unique_ptr<env::testing::StandIn> g_relay;

// The stand-in over plain HTTP.
inline env::testing::StandIn& relay() {
  if (!g_relay) g_relay = std::make_unique<env::testing::StandIn>();
  return *g_relay;
}

class RelayEnv : public ::testing::Environment {
 public:
  void TearDown() override { g_relay.reset(); }
};
inline const auto* const kRelayEnv = ::testing::AddGlobalTestEnvironment(new RelayEnv);

}  // namespace vorn::hub::test
