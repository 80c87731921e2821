// The local daemon's listen settings, "daemon.yaml" in the local environment home.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/record.h"

namespace vorn::env {

struct ListenConfig {
  std::string docker_bridge_addr = "172.17.0.1";
  bool listen_on_docker_bridge = true;
  std::vector<std::string> extra_listen_addrs;
  uint16_t web_port = 29111;
  uint16_t kv_port = 29119;
  bool operator==(const ListenConfig&) const = default;
};

struct DaemonConfig {
  ListenConfig listen;
  bool operator==(const DaemonConfig&) const = default;

  // Reads "daemon.yaml" of the local environment home; a file whose metadata cannot be read
  // (a missing one) gives the defaults. Throws yaml::Error for a file that does not read.
  static DaemonConfig prepare();
  // Reads the text of a "daemon.yaml". Throws yaml::Error.
  static DaemonConfig from_text(std::string_view text);
};

}  // namespace vorn::env

namespace vorn::yaml {

template <>
struct Record<env::ListenConfig> {
  using L = env::ListenConfig;
  static constexpr std::string_view name = "ListenConfig";
  static constexpr auto fields = std::make_tuple(field("docker_bridge_addr", &L::docker_bridge_addr),
                                                 field("listen_on_docker_bridge", &L::listen_on_docker_bridge),
                                                 field("extra_listen_addrs", &L::extra_listen_addrs),
                                                 field("web_port", &L::web_port), field("kv_port", &L::kv_port));
};

template <>
struct Record<env::DaemonConfig> {
  static constexpr std::string_view name = "DaemonConfig";
  static constexpr auto fields = std::make_tuple(field("listen", &env::DaemonConfig::listen).required());
};

}  // namespace vorn::yaml
