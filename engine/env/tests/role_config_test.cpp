/*
 * Checks how a role's settings are put together from an environment and the role's directory below
 * its home. The TLS files are read from the tls subdirectory and the secret comes from a seed
 * file; the insecure flag decides whether a missing or short file is an error or just leaves that
 * part empty. The database user name depends on the access version and, above version 0, on the
 * certificate, so it needs the TLS result. The last test takes the longer way through load, which
 * gets the environment from its file first.
 */
#include "env/role_config.h"

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/error.h"
#include "net_fixture.h"

namespace vorn::env {
namespace {

namespace fs = std::filesystem;
using testing::cert_text;
using testing::EnvTest;
using testing::write_file;
using testing::write_tls_dir;

// Its directory is `api` below the home, and a secure environment must hold a seed for it, unlike
// for kCollectorRole.
constexpr ProcessRole kServiceRole{"api", true, false};

// Builds the environment in memory, so no env file is needed. The default version 1 takes the user
// name from the certificate.
EnvConfig env_at(const fs::path& home, bool insecure, int32_t access_version = 1) {
  EnvConfig e;
  e.typ = EnvType::Compose;
  e.insecure = insecure;
  e.access_version = access_version;
  e.env_home = home;
  return e;
}

TEST(RoleConfig, DatabaseUserName) {
  auto tls = [](const std::string& crt, const std::string& key, const std::string& ca) {
    // An empty ca means no CA text is passed; chain.crt needs none because it carries its issuer.
    return TlsConfig::create(cert_text(crt), cert_text(key), ca.empty() ? "" : cert_text(ca));
  };
  TlsConfig talvek = tls("client_ed25519.crt", "client_ed25519.key", "ca.crt");  // CN talvek-collector
  TlsConfig alice = tls("chain.crt", "client_p256.key", "");
  TlsConfig nocn = tls("nocn.crt", "nocn.key", "ca.crt");
  struct Case {
    std::string label;
    int32_t version;
    const TlsConfig* tls;
    std::optional<std::string> want;
  };
  // The role is the collector in each case. From version 1 on, the CN talvek-collector loses its
  // prefix because the rest is the role's name, while alice has no such prefix and stays whole.
  const Case cases[] = {
      {"version 0: the role name, certificate not looked at", 0, &alice, "collector"},
      {"version 0 without TLS", 0, nullptr, "collector"},
      {"without TLS: none", 1, nullptr, std::nullopt},
      {"talvek-<role> gives the role", 1, &talvek, "collector"},
      {"any other CN as it is", 2, &alice, "alice"},
      {"no CN: none", 1, &nocn, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RoleConfig::derive_ch_username(c.version, kCollectorRole, c.tls), c.want);
  }
}

TEST(RoleConfig, TlsAndSecretByEnvironment) {
  testing::TempDir home;
  fs::path dir = home.path() / "api";
  // Secure without TLS: the read error with its kind.
  try {
    RoleConfig::create(env_at(home.path(), false), kServiceRole);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::NotFound);
    EXPECT_TRUE(e.message().starts_with("Cannot read " + (dir / "tls" / "tls.crt").string())) << e.message();
  }
  // Insecure: tolerated, no TLS, zero secret.
  RoleConfig insecure = RoleConfig::create(env_at(home.path(), true, 0), kServiceRole);
  EXPECT_EQ(insecure.tls, nullptr);
  EXPECT_EQ(insecure.secret, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(insecure.ch_username, "api");
  // Version 1 has no certificate to take a name from and gives none, where version 0 just above
  // still gave the role's name.
  EXPECT_EQ(RoleConfig::create(env_at(home.path(), true, 1), kServiceRole).ch_username, std::nullopt);

  write_tls_dir(dir / "tls", "client_rsa.crt", "client_rsa.key", "ca.crt");
  // One byte short of the 32 that are required.
  write_file(dir / "secret_seed.bin", std::string(31, 's'));
  try {
    RoleConfig::create(env_at(home.path(), false), kServiceRole);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "Secret seed too short in " + (dir / "secret_seed.bin").string());
  }
  // The same short seed is tolerated in an insecure environment and leaves the secret zero.
  EXPECT_EQ(RoleConfig::create(env_at(home.path(), true), kServiceRole).secret, (std::array<uint8_t, 32>{}));

  std::string seed(32, 's');
  write_file(dir / "secret_seed.bin", seed);
  RoleConfig ok = RoleConfig::create(env_at(home.path(), false), kServiceRole);
  Blake3 h;
  h.update(seed);
  // The secret is the BLAKE3 hash of the seed, not the seed bytes themselves.
  EXPECT_EQ(ok.secret, h.finalize());
  ASSERT_NE(ok.tls, nullptr);
  EXPECT_EQ(ok.role_dir, dir);
  EXPECT_EQ(ok.tls_dir, dir / "tls");
  EXPECT_EQ(ok.ch_username, "talvek-collector");  // a CN of another role is used as it is

  // The collector needs no secret: the file is not read.
  fs::create_directories(home.path() / "collector");
  write_tls_dir(home.path() / "collector" / "tls", "client_rsa.crt", "client_rsa.key", "ca.crt");
  RoleConfig collector = RoleConfig::create(env_at(home.path(), false), kCollectorRole);
  EXPECT_EQ(collector.secret, (std::array<uint8_t, 32>{}));
  // The same certificate gave talvek-collector for the api role; here the part after the prefix
  // matches the role, so it is cut down.
  EXPECT_EQ(collector.ch_username, "collector");
}

TEST_F(EnvTest, RoleLoad) {
  fs::path env = make_env("k");
  write_file(env / "services-client.env", "ENV_TYPE=k8s\nWEB_ADDR=w\nKV_ADDR=k\n");
  write_tls_dir(env / "collector" / "tls", "client_p384.crt", "client_p384.key", "ca.crt");
  RoleConfig c = RoleConfig::load(kCollectorRole, false);
  EXPECT_EQ(c.env.web_addr, "https://w");
  ASSERT_NE(c.tls, nullptr);
  EXPECT_EQ(c.role, &kCollectorRole);
  RoleConfig copy = c;
  EXPECT_EQ(copy.tls, c.tls) << "copies share the TLS identity";
  // The flag wins over the environment files, which are still in place and describe a k8s
  // environment.
  EXPECT_EQ(RoleConfig::load(kCollectorRole, true).env.typ, EnvType::Offline);
}

}  // namespace
}  // namespace vorn::env
