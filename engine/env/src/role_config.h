// What one process role needs towards the services: environment, credentials, role secret
// and database user name.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env/env_config.h"
#include "env/tls_config.h"

namespace vorn::env {

struct ProcessRole {
  std::string_view name;  // also the role's directory in the environment home
  bool needs_secret;
  bool is_client;
};

// The role of the test and application sessions.
inline constexpr ProcessRole kCollectorRole{"collector", false, true};

// The outcome of loading a role's TLS identity: the config or the error that stopped it.
struct TlsLoadResult {
  std::shared_ptr<TlsConfig> tls;
  std::exception_ptr error;
};

struct RoleConfig {
  EnvConfig env;
  std::filesystem::path role_dir;
  std::filesystem::path tls_dir;
  std::optional<std::string> ch_username;
  const ProcessRole* role = nullptr;
  std::array<uint8_t, 32> secret{};  // BLAKE3 of the secret seed; zero without one
  std::shared_ptr<const TlsConfig> tls;

  // Environment home, TLS identity, environment (client or service), then `create`.
  static RoleConfig load(const ProcessRole& role, bool offline);
  // Loads the TLS identity itself when `tls` is not given. In an insecure environment a
  // missing or broken identity or secret seed is tolerated.
  static RoleConfig create(EnvConfig env, const ProcessRole& role, std::optional<TlsLoadResult> tls = std::nullopt);
  static std::optional<std::string> derive_ch_username(int32_t access_version, const ProcessRole& role,
                                                       const TlsConfig* tls);
};

// Loads the TLS identity in `dir`, keeping an error instead of throwing it.
TlsLoadResult load_tls(const std::filesystem::path& dir);

}  // namespace vorn::env
