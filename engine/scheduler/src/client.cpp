/*
 * Turns a published master address into a live background connection. SchedClient::create parses
 * the address first, then builds and encodes the hello, and hands both to the direct or the tunnel
 * factory, whose vorn errors come back as scheduler errors naming the address. The hello takes its
 * start time from a process-wide, replaceable source, so a tracer has to install that source
 * before the first connection for its time to be sent.
 */
#include "scheduler/client.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "hub/direct/direct_socket.h"
#include "hub/tunnel/tunnel.h"
#include "infra/cpus.h"
#include "infra/os_threads.h"
#include "scheduler/error.h"

namespace vorn::scheduler {

namespace {

std::atomic<TracerStartFn> g_tracer_start{nullptr};

UtcTime first_call_time() {
  // The static is initialised once, even with threads racing here, so later calls return the same
  // instant.
  static const UtcTime t = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return t;
}

[[noreturn]] void fail(std::string text) { throw Error::other(std::move(text)); }

}  // namespace

std::string_view client_type_name(ClientType type) {
  switch (type) {
    case ClientType::Native: return "Native";
    case ClientType::Python: return "Python";
    case ClientType::Pytest: return "Pytest";
  }
  // Reached only by a value outside the enumerators, such as a cast from a raw integer.
  return "Native";
}

void set_tracer_start_source(TracerStartFn fn) { g_tracer_start.store(fn); }

UtcTime tracer_start_time() {
  // One load into a local keeps the null check and the call on the same pointer if another thread
  // swaps the source.
  TracerStartFn fn = g_tracer_start.load();
  return fn != nullptr ? fn() : first_call_time();
}

SchedHelloData SchedHelloData::create(std::string client_name, ClientType type) {
  SchedHelloData h;
  h.thread_id = static_cast<uint32_t>(infra::gettid());
  h.client_type = type;
  h.physical_cores = static_cast<uint16_t>(infra::physical_cores());
  try {
    h.logical_cores = static_cast<uint16_t>(infra::available_parallelism());
  } catch (const IoError&) {
    // An unreadable count becomes 0, the hello's "unknown", instead of stopping the connection.
    h.logical_cores = 0;
  }
  h.tracer_start = tracer_start_time();
  h.client_name = std::move(client_name);
  return h;
}

MasterTarget parse_master_addr(std::string_view addr, const env::RoleConfig& role) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos) fail("parsing VORN_MASTER_ADDR");
  const std::string_view kind = addr.substr(0, colon);
  const std::string_view rest = addr.substr(colon + 1);
  if (kind == "direct") return DirectTarget{std::string(rest)};
  if (kind != "tunnel") fail(fmt::format("unknown VORN_MASTER_ADDR kind: {}", kind));
  // Splitting at the last colon lets the server keep its port: "tunnel:relay:443:<uuid>" gives
  // server "relay:443" and the uuid after it.
  const size_t last = rest.rfind(':');
  if (last == std::string_view::npos) fail("parsing VORN_MASTER_ADDR for tunnel");
  if (!role.tls) fail("tunnels require TLS (not supported in insecure mode)");
  try {
    return TunnelTarget{std::string(rest.substr(0, last)), Uuid::parse(rest.substr(last + 1))};
  } catch (const vorn::Error&) {
    throw Error::other(vorn::Error::wrap("parsing tunnel master job uuid"));
  }
}

std::unique_ptr<hub::BgClient> SchedClient::create(std::string client_name, std::string_view addr,
                                                   const env::RoleConfig& role, const hub::ClientKey& key,
                                                   ClientType type, hub::ThreadHandler handler,
                                                   const hub::RunSecret& secret) {
  // Parsing before the try lets address errors keep their own text, without the "connecting to
  // master" prefix.
  const MasterTarget target = parse_master_addr(addr, role);
  // A successful parse guarantees a colon, so find cannot return npos here.
  const std::string_view rest = addr.substr(addr.find(':') + 1);
  std::vector<uint8_t> hello = SchedHelloData::create(std::move(client_name), type).encode();
  try {
    if (const auto* direct = std::get_if<DirectTarget>(&target)) {
      auto factory = hub::DirectSocketFactory::create(direct->addr);
      factory.secret = secret;
      return factory.connect_bg(key, std::move(hello), std::move(handler));
    }
    const auto& tunnel = std::get<TunnelTarget>(target);
    hub::TunnelFactory factory;
    factory.server = tunnel.server;
    factory.link_config = hub::PeerLinkConfig{};  // the standard link settings
    factory.tls = role.tls;
    factory.session_id = tunnel.job;
    return factory.connect_bg(key, std::move(hello), std::move(handler));
  } catch (const vorn::Error&) {
    throw Error::other(vorn::Error::wrap(fmt::format("connecting to master: {}", rest)));
  }
}

}  // namespace vorn::scheduler
