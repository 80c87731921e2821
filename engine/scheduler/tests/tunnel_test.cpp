// The master and a scheduler client meeting through the tunnel relay (the stand-in, over TLS).
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "env/tls_config.h"
#include "hub/tunnel/tunnel.h"
#include "net_fixture.h"
#include "scheduler/client.h"
#include "scheduler/error.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;
using env::testing::StandIn;

// A role in tunnel mode with the test client identity, for the relay at `web_addr`.
env::RoleConfig tunnel_role(std::string web_addr) {
  using env::testing::cert_text;
  env::RoleConfig role;
  role.env.web_addr = std::move(web_addr);
  // With this set, new_master publishes a "tunnel:" address and creates a TunnelHub, which the
  // test checks below.
  role.env.use_web_tunnel = true;
  role.tls = std::make_shared<const env::TlsConfig>(
      env::TlsConfig::create(cert_text("client_p256.crt"), cert_text("client_p256.key"), cert_text("ca.crt")));
  return role;
}

TEST(Tunnel, MasterPublishesATunnelAddressAndAClientReachesIt) {
  // Started first because its URL goes into the role, and declared first so that it outlives the
  // hub and the client that talk through it.
  StandIn relay(StandIn::WebTls{"web_talvek.crt", "web_talvek.key", "ca.crt"});
  const env::RoleConfig role = tunnel_role(relay.url("https"));
  pgraph::JobRef job;
  job.id = Uuid::new_v4();
  job.pretty_id = "job-7";
  ParallelConfig config;
  config.num_cores = 1;
  auto m = ParallelSession::new_master(role, config, job);
  // The URL contains colons itself but the job id has none, so the id is whatever follows the last
  // colon.
  EXPECT_EQ(m.session.address, "tunnel:" + relay.url("https") + ":" + job.id.to_string());
  EXPECT_TRUE(m.session.tunnel);
  EXPECT_FALSE(m.session.finished);
  EXPECT_EQ(m.session.job, job);
  ASSERT_NE(dynamic_cast<hub::TunnelHub*>(m.hub.get()), nullptr);

  // The client parses the published address back into the relay and the job's session.
  const auto key = hub::ClientKey::worker(2);
  auto client = SchedClient::create("jw2", m.session.address, role, key, ClientType::Pytest, {});
  std::optional<hub::HelloMsg> hello;
  // The hello arrives at some later poll, so the hub is polled in 100 ms waits. The 10 s limit
  // turns a broken relay into a failure instead of a hang.
  for (auto until = std::chrono::steady_clock::now() + 10s; !hello && std::chrono::steady_clock::now() < until;)
    for (const auto& ev : m.hub->poll(100ms, {}))
      if (ev.kind == hub::PollEvent::Kind::Hello) hello = ev.hello;
  // Must stop the test here, as the lines below dereference hello.
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->key, key);
  const SchedHelloData data = SchedHelloData::decode(hello->data);
  EXPECT_EQ(data.client_name, "jw2");
  EXPECT_EQ(data.client_type, ClientType::Pytest);

  // Both ways over the tunnel.
  m.hub->send(key, hello->process_uuid, encode_msg(std::string("welcome")));
  hub::ReadResult r = client->read(10s);
  ASSERT_EQ(r.kind, hub::ReadResult::Kind::Messages);
  EXPECT_EQ(decode_msg<std::string>(r.messages.at(0).span()), "welcome");
  client->send(hub::Bytes(encode_msg(std::string("ready"))), true);
  std::optional<std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 10s; !got && std::chrono::steady_clock::now() < until;)
    for (const auto& ev : m.hub->poll(100ms, {}))
      if (ev.kind == hub::PollEvent::Kind::Message) got = decode_msg<std::string>(ev.data.span());
  // An empty optional never equals a string, so running out of time fails here without a separate
  // check.
  EXPECT_EQ(got, "ready");
  client->shutdown();
  m.hub->shutdown();
}

}  // namespace
}  // namespace vorn::scheduler
