// The service environment a process talks to: its kind, the addresses of the web,
// key-value and database services, and how it was found (env file, web service, local
// daemon settings or offline).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "env/daemon_config.h"
#include "env/home.h"

namespace vorn::env {

class TlsConfig;

enum class EnvType : uint8_t { Offline = 0, Compose = 1, K8s = 2, Local = 3 };
// "offline", "compose", "k8s", "local".
std::string_view env_type_name(EnvType type);

// Where a client sits relative to the services.
enum class ClientNetwork : uint8_t { Internal = 0, External = 1, Docker = 2 };
// "internal", "external", "docker".
std::string_view client_network_name(ClientNetwork network);

// The name under which a container reaches the machine that runs it.
inline constexpr std::string_view kDockerGateway = "host.docker.internal";

// Whether the Docker host-gateway name resolves (through the system resolver).
bool docker_gateway_resolves();

// A query of exactly "client=docker|internal|external" names the position; otherwise
// Docker when `gateway_resolves()` says so, else External.
ClientNetwork client_network_from_url(std::string_view url, bool (*gateway_resolves)() = docker_gateway_resolves);

struct EnvConfig {
  EnvType typ = EnvType::Offline;
  uint16_t master_default_port = 40111;
  std::string web_addr;
  std::string kv_addr;
  std::string db_addr;
  bool use_web_tunnel = false;
  bool insecure = false;
  std::string db_name;
  bool is_remote = false;
  bool multi_tenant = false;
  int32_t access_version = 0;
  std::filesystem::path env_home;  // not part of the JSON form

  bool operator==(const EnvConfig&) const = default;

  // The JSON form (the web service's environment description). Throws IoError
  // (InvalidData) with the reader's message, e.g. "missing field `typ`".
  static EnvConfig from_json(std::string_view text);
  std::string to_json() const;

  // Offline: a fixed record. Else without `VORN_URL` the env file "services-client.env" of
  // the environment home; with it, the description fetched from the web service (adding
  // the public roots to `tls` for an external client).
  static EnvConfig new_for_client(bool offline, TlsConfig* tls);
  // "services-client.env" of the environment home, or "services.env" in `VORN_HOME`.
  static EnvConfig new_for_service();
  // The env file overlaid with the process's VORN_* variables.
  static EnvConfig from_env_file(const std::filesystem::path& env_home, const std::filesystem::path& file);
  // The local daemon's environment and the daemon settings it came from.
  static std::pair<EnvConfig, DaemonConfig> new_local();
  // The record with its addresses adjusted to what a client at `network` can reach, given
  // the service URL it used.
  static EnvConfig fix_for(EnvConfig config, ClientNetwork network, std::string_view url,
                           std::string_view gateway = kDockerGateway);

  // Limits of the environment request.
  static constexpr size_t kMaxEnvResponseBytes = 1 << 20;
};

}  // namespace vorn::env
