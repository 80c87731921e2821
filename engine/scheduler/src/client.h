// The hello every scheduler client opens its connection with, and the connection to the
// master from its published address.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/msg_codec.h"
#include "base/time_fmt.h"
#include "base/uuid.h"
#include "env/role_config.h"
#include "hub/bg_client.h"
#include "hub/transport.h"

namespace vorn::scheduler {

enum class ClientType : uint8_t { Native = 0, Python = 1, Pytest = 2 };
constexpr ClientType msg_enum_last(ClientType) { return ClientType::Pytest; }
std::string_view client_type_name(ClientType type);

// The start time the process's tracer recorded. The tracer installs its source; until then
// the time of the first call stands in.
using TracerStartFn = UtcTime (*)();
void set_tracer_start_source(TracerStartFn fn);
UtcTime tracer_start_time();

struct SchedHelloData {
  uint32_t thread_id = 0;
  ClientType client_type = ClientType::Pytest;
  uint16_t physical_cores = 0;  // 0: unknown
  uint16_t logical_cores = 0;   // 0: unknown
  UtcTime tracer_start{};
  std::string client_name;

  static auto msg_fields(auto& self) {
    return std::tie(self.thread_id, self.client_type, self.physical_cores, self.logical_cores, self.tracer_start,
                    self.client_name);
  }
  friend bool operator==(const SchedHelloData&, const SchedHelloData&) = default;

  // This thread's id, the machine's cores (counts above 65535 keep their low 16 bits) and
  // the tracer's start time.
  static SchedHelloData create(std::string client_name, ClientType type);
  std::vector<uint8_t> encode() const { return encode_msg(*this); }
  // Throws IoError (the codec's error) for malformed hello data.
  static SchedHelloData decode(std::span<const uint8_t> bytes) { return decode_msg<SchedHelloData>(bytes); }
};

// Where a published master address leads.
struct DirectTarget {
  std::string addr;  // host and port
  friend bool operator==(const DirectTarget&, const DirectTarget&) = default;
};
struct TunnelTarget {
  std::string server;  // may carry a port
  Uuid job;
  friend bool operator==(const TunnelTarget&, const TunnelTarget&) = default;
};
using MasterTarget = std::variant<DirectTarget, TunnelTarget>;

// "direct:{host}:{port}" or "tunnel:{server}:{job uuid}"; a tunnel needs the role's TLS
// settings. Throws scheduler::Error (Other) with the texts of the address's failures.
MasterTarget parse_master_addr(std::string_view addr, const env::RoleConfig& role);

class SchedClient {
 public:
  // Connects to the master at `addr` (one connect_bg call) with this process's hello and,
  // for a direct master, the run's secret. Throws scheduler::Error (Other).
  static std::unique_ptr<hub::BgClient> create(std::string client_name, std::string_view addr,
                                               const env::RoleConfig& role, const hub::ClientKey& key,
                                               ClientType type, hub::ThreadHandler handler,
                                               const hub::RunSecret& secret = {});
};

}  // namespace vorn::scheduler
