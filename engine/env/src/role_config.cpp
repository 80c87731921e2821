/*
 * Gathers what a process role uses: its directories, TLS identity, hashed secret and database user
 * name. The identity is loaded before the environment because a client's environment is built with
 * it. A load error therefore travels as an exception pointer until the environment tells whether
 * it is insecure, and only then is it rethrown or logged.
 */
#include "env/role_config.h"

#include "base/blake3.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"

namespace vorn::env {

namespace {
constexpr std::string_view kRoleConfigLog = "env::role";
constexpr std::string_view kHostName = "talvek";
}  // namespace

TlsLoadResult load_tls(const std::filesystem::path& dir) {
  try {
    return {std::make_shared<TlsConfig>(TlsConfig::load(dir)), nullptr};
  } catch (const Error&) {
    return {nullptr, std::current_exception()};
  }
}

RoleConfig RoleConfig::load(const ProcessRole& role, bool offline) {
  std::filesystem::path home = get_env_home();
  TlsLoadResult tls = load_tls(home / role.name / "tls");
  EnvConfig env = role.is_client ? EnvConfig::new_for_client(offline, tls.tls.get()) : EnvConfig::new_for_service();
  return create(std::move(env), role, std::move(tls));
}

RoleConfig RoleConfig::create(EnvConfig env, const ProcessRole& role, std::optional<TlsLoadResult> tls_result) {
  RoleConfig c;
  c.role_dir = env.env_home / role.name;
  c.tls_dir = c.role_dir / "tls";
  c.role = &role;
  if (!tls_result) tls_result = load_tls(c.tls_dir);
  if (tls_result->error) {
    if (!env.insecure) std::rethrow_exception(tls_result->error);
    log::debug(kRoleConfigLog, "Skipping TLS for {}: {}", role.name, error_chain(tls_result->error));
  } else {
    c.tls = tls_result->tls;
  }
  if (role.needs_secret) {
    std::filesystem::path seed_path = c.role_dir / "secret_seed.bin";
    try {
      std::string seed;
      try {
        seed = read_file(seed_path);
      } catch (const IoError& e) {
        throw IoError(e.code(), fmt::format("Cannot read secret seed from {}: {}", seed_path.string(), e.message()));
      }
      // Thrown inside the outer try, so an insecure environment tolerates a short seed like a
      // missing one and the secret stays zero. A longer seed is hashed whole: all 40 bytes of a
      // 40-byte file count.
      if (seed.size() < 32) {
        throw IoError(IoErrorKind::InvalidData, fmt::format("Secret seed too short in {}", seed_path.string()));
      }
      Blake3 h;
      h.update(seed);
      c.secret = h.finalize();
    } catch (const IoError& e) {
      if (!env.insecure) throw;
      log::debug(kRoleConfigLog, "Insecure mode, no secret_seed required for {}: {}", role.name, e.message());
    }
  }
  log::debug(kRoleConfigLog, "Using env for role {} in {}", role.name, c.role_dir.string());
  // Needs c.tls set above, and must come before `env` is moved from.
  c.ch_username = derive_ch_username(env.access_version, role, c.tls.get());
  c.env = std::move(env);
  return c;
}

std::optional<std::string> RoleConfig::derive_ch_username(int32_t access_version, const ProcessRole& role,
                                                          const TlsConfig* tls) {
  // For role "collector", access version 0 gives "collector" without looking at the certificate.
  // Otherwise the common name "talvek-collector" also gives "collector", and another such as
  // "alice" is returned unchanged.
  if (access_version == 0) return std::string(role.name);
  if (tls == nullptr) return std::nullopt;
  std::optional<std::string> cn = tls->leaf_cn();
  if (!cn) return std::nullopt;
  if (*cn == fmt::format("{}-{}", kHostName, role.name)) return std::string(role.name);
  return cn;
}

}  // namespace vorn::env
