#include "env/tls_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "env/http_client.h"
#include "net_fixture.h"

namespace vorn::env {
namespace {

using testing::cert_text;
using testing::StandIn;
using testing::TempDir;
using testing::write_file;
using testing::write_tls_dir;

// The kind and text of the IoError `f` throws.
template <class F>
std::pair<IoErrorKind, std::string> io_failure(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    return {e.code(), e.message()};
  }
  // A call that throws nothing gives this pair, so the text "no error" stands for success.
  // Exceptions of other types are not caught.
  return {IoErrorKind::Other, "no error"};
}

TEST(TlsConfigLoad, TrustAnchors) {
  // Without a ca no ca.crt is written, and the anchor must come from tls.crt. Without an error the
  // load must succeed.
  struct Case {
    std::string label, crt, key;
    std::optional<std::string> ca;
    std::optional<std::string> error;  // start of the message
  };
  const Case cases[] = {
      {"self-signed alone is its own anchor", "self.crt", "self.key", std::nullopt, std::nullopt},
      {"leaf and issuer: the issuer is trusted", "chain.crt", "client_p256.key", std::nullopt, std::nullopt},
      {"ca.crt given", "client_rsa.crt", "client_rsa.key", "ca.crt", std::nullopt},
      {"issued leaf alone", "client_rsa.crt", "client_rsa.key", std::nullopt,
       "No ca.crt, and tls.crt is not self-signed and carries no issuer chain to derive trust from"},
      {"key of another certificate", "client_rsa.crt", "client_p256.key", "ca.crt", "Cannot load private key"},
      {"encrypted key is refused, not prompted for", "client_p256.crt", "enc.key", "ca.crt", "Cannot parse TLS key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory per case, so that a ca.crt from an earlier case cannot supply the trust.
    TempDir d;
    write_tls_dir(d.path(), c.crt, c.key, c.ca);
    auto [kind, text] = io_failure([&] { TlsConfig::load(d.path()); });
    if (c.error) {
      EXPECT_EQ(kind, IoErrorKind::InvalidData);
      EXPECT_TRUE(text.starts_with(*c.error)) << text;
      // Each refusal also ends with the directory, so the message tells which role's files are
      // meant.
      EXPECT_TRUE(text.ends_with("(in " + d.path().string() + ")")) << text;
    } else {
      EXPECT_EQ(text, "no error");
    }
  }
}

TEST(TlsConfigLoad, CaFileForms) {
  TempDir d;
  write_tls_dir(d.path(), "self.crt", "self.key");
  write_file(d.path() / "ca.crt", "");
  EXPECT_NO_THROW(TlsConfig::load(d.path())) << "an empty ca.crt is a missing one";

  // The file has content but no certificate block. This is refused, although the same self-signed
  // certificate loads when ca.crt is empty.
  write_file(d.path() / "ca.crt", "just text\n");
  auto [kind, text] = io_failure([&] { TlsConfig::load(d.path()); });
  EXPECT_EQ(kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(text.starts_with("No ca.crt, and no issuer chain in tls.crt to derive trust from")) << text;

  // The block markers are found this time, but the body is not base64, so the error is about
  // parsing and not about a missing anchor.
  write_file(d.path() / "ca.crt", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  std::tie(kind, text) = io_failure([&] { TlsConfig::load(d.path()); });
  EXPECT_TRUE(text.starts_with("Cannot parse CA cert: ")) << text;

  // A read error other than a missing file stops the load, with its own kind (a directory
  // stands in for an unreadable file: root reads everything else).
  std::filesystem::remove(d.path() / "ca.crt");
  // The regular file has to go first, as a directory cannot be made under a name in use.
  std::filesystem::create_directory(d.path() / "ca.crt");
  std::tie(kind, text) = io_failure([&] { TlsConfig::load(d.path()); });
  // NotFound would mean the file is optional and absent; any other kind must not be mistaken for
  // that.
  EXPECT_NE(kind, IoErrorKind::NotFound);
  EXPECT_TRUE(text.starts_with("Cannot read " + (d.path() / "ca.crt").string() + ": ")) << text;
}

TEST(TlsConfigLoad, MissingFilesAndBlocks) {
  TempDir d;
  // In an empty directory tls.crt is the file reported.
  auto [kind, text] = io_failure([&] { TlsConfig::load(d.path()); });
  EXPECT_EQ(kind, IoErrorKind::NotFound);
  EXPECT_TRUE(text.starts_with("Cannot read " + (d.path() / "tls.crt").string() + ": ")) << text;

  // create works on text instead of files. Text without blocks gives a different message from a
  // block that does not parse.
  std::tie(kind, text) = io_failure([&] { TlsConfig::create("no blocks", cert_text("self.key"), ""); });
  EXPECT_EQ(text, "No certificate in tls.crt");
  std::tie(kind, text) = io_failure([&] {
    // AAAA is valid base64, but the three zero bytes it decodes to are no certificate.
    TlsConfig::create("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", cert_text("self.key"), "");
  });
  EXPECT_TRUE(text.starts_with("Cannot parse TLS cert: ")) << text;
  std::tie(kind, text) = io_failure([&] { TlsConfig::create(cert_text("self.crt"), "", ""); });
  EXPECT_TRUE(text.starts_with("Cannot parse TLS key: ")) << text;
}

TEST(TlsConfig, LeafCommonName) {
  struct Case {
    std::string crt, key;
    std::optional<std::string> cn;
  };
  // A certificate whose name is missing or stored as a BMPString gives no name, and creating the
  // identity still succeeds.
  const Case cases[] = {
      {"client_ed25519.crt", "client_ed25519.key", "talvek-collector"},
      {"chain.crt", "client_p256.key", "alice"},  // the first of two common names
      {"nocn.crt", "nocn.key", std::nullopt},
      {"bmp.crt", "bmp.key", std::nullopt},  // BMPString
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crt);
    // Each certificate needs an anchor: chain.crt brings its issuer, bmp.crt is passed as its own
    // CA, and the others use ca.crt.
    auto ca = c.crt == "chain.crt" ? std::string() : cert_text(c.crt == "bmp.crt" ? "bmp.crt" : "ca.crt");
    TlsConfig t = TlsConfig::create(cert_text(c.crt), cert_text(c.key), ca);
    EXPECT_EQ(t.leaf_cn(), c.cn);
  }
}

// Real handshakes against the stand-in's web port with each verifier. The client asks for
// 127.0.0.1, so only the localhost certificate matches the name.
TEST(TlsVerifiers, Handshakes) {
  TlsConfig role = TlsConfig::create(cert_text("client_ed25519.crt"), cert_text("client_ed25519.key"), cert_text("ca.crt"));
  // True only when the handshake passes and the server answers 200. A refused certificate and any
  // other IoError, a time-out included, both count as false.
  auto get = [](const std::shared_ptr<const TlsClientConfig>& cfg, const StandIn& d) {
    HttpSettings s;
    s.tls = cfg;
    s.timeout = std::chrono::seconds(10);
    HttpClient c(s);
    try {
      return c.send(HttpRequest{"GET", Url::parse(d.url("https") + "/health"), {}, {}}).status == 200;
    } catch (const IoError&) {
      return false;
    }
  };
  struct Case {
    std::string label, server;
    // The expected outcome for each of the three settings: the plain name check, the one for the
    // web server with its fallback name, and the one that takes any name from the role's own
    // authority.
    bool plain, web, any_name;
  };
  const Case cases[] = {
      {"name matches", "web_local", true, true, true},
      {"talvek-web accepted through the fallback", "web_talvek", false, true, true},
      {"third name: only the role's own anchors accept it", "web_third", false, false, true},
      {"unknown authority: rejected by all", "web_unknown", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StandIn d(StandIn::WebTls{c.server + ".crt", c.server + ".key", "ca.crt"});
    // A sink for each case, so the messages checked below come from this server only.
    log::CaptureSink logs;
    EXPECT_EQ(get(role.build_client_config(), d), c.plain);
    EXPECT_EQ(get(role.client_config_to_web(), d), c.web);
    EXPECT_EQ(get(role.dangerous_client_config(), d), c.any_name);
    auto infos = logs.messages(log::Level::Info);
    // The fallback is logged only when it was what let the server in: not for a name that matched
    // at once, nor for web_third, which the fallback refuses too.
    bool fallback_logged = std::any_of(infos.begin(), infos.end(), [](const std::string& m) {
      return m.starts_with("Certificate verification succeeded for fallback hostname 'talvek-web'");
    });
    EXPECT_EQ(fallback_logged, c.server == "web_talvek");
    if (c.server == "web_unknown") {
      // An unknown authority is a fault of the chain and not of the name, so trying another name
      // would be pointless and must not happen.
      for (const auto& m : infos) EXPECT_EQ(m.find("fallback"), std::string::npos) << "no fallback attempt: " << m;
    }
  }
}

// Public roots do not widen what the any-name settings accept: a chain to a public
// authority must still carry the name.
TEST(TlsVerifiers, PublicRootsKeepNameCheck) {
  TlsConfig role = TlsConfig::create(cert_text("client_p384.crt"), cert_text("client_p384.key"), cert_text("ca.crt"));
  // Taken before the change so that the two root stores can be compared. Adding public roots must
  // make a new store, because existing settings still share the old one.
  auto before = role.build_client_config();
  role.add_public_roots();
  auto after = role.build_client_config();
  EXPECT_NE(before->roots, after->roots) << "holders of the old settings keep the old store";
  // The role's own authority is still trusted after the public roots came in.
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  HttpSettings s;
  s.tls = role.dangerous_client_config();
  HttpClient c(s);
  EXPECT_EQ(c.send(HttpRequest{"GET", Url::parse(d.url("https") + "/health"), {}, {}}).status, 200);
}

// Clients built from the same identity and check share the process's connections; another
// check, another identity, a config without a key and a forked child open their own.
// The connections a new client with `cfg` opened for one request to `url`.
long opened_for(const std::string& url, std::shared_ptr<const TlsClientConfig> cfg) {
  // The client lives only for this call. When a later call returns 0, the connection must have
  // outlived the client that opened it.
  HttpSettings s;
  s.tls = std::move(cfg);
  s.timeout = std::chrono::seconds(10);
  HttpClient c(s);
  HttpResponse r = c.send(HttpRequest{"GET", Url::parse(url), {}, {}});
  EXPECT_EQ(r.status, 200);
  return r.new_connections;
}

TEST(HttpClientPool, ClientsOfOneIdentityShareConnections) {
  TlsConfig role = TlsConfig::create(cert_text("client_ed25519.crt"), cert_text("client_ed25519.key"), cert_text("ca.crt"));
  TlsConfig other = TlsConfig::create(cert_text("client_p384.crt"), cert_text("client_p384.key"), cert_text("ca.crt"));
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  const std::string url = d.url("https") + "/health";
  auto opened = [&](std::shared_ptr<const TlsClientConfig> cfg) { return opened_for(url, std::move(cfg)); };
  // The first request has to open a connection; the 0 after it depends on this one still being
  // kept.
  EXPECT_EQ(opened(role.dangerous_client_config()), 1);
  EXPECT_EQ(opened(role.dangerous_client_config()), 0) << "another client, the same identity and check";
  // The check is part of what decides sharing: a connection accepted under a looser check must not
  // serve a client that asks for a stricter one.
  EXPECT_EQ(opened(role.client_config_to_web()), 1) << "another check";
  EXPECT_EQ(opened(other.dangerous_client_config()), 1) << "another identity";
  // A copy, so role keeps its own roots and its connections stay usable for the later checks.
  TlsConfig widened = role;
  widened.add_public_roots();
  EXPECT_EQ(opened(widened.dangerous_client_config()), 1) << "other trust roots";

  auto keyless = std::make_shared<TlsClientConfig>(*role.dangerous_client_config());
  // An empty key opts the settings out of sharing. One client still reuses its own connection for
  // a second request, but a new client with the same settings starts again.
  keyless->connection_key.clear();
  {
    HttpSettings s;
    s.tls = keyless;
    HttpClient c(s);
    EXPECT_EQ(c.send(HttpRequest{"GET", Url::parse(url), {}, {}}).new_connections, 1);
    EXPECT_EQ(c.send(HttpRequest{"GET", Url::parse(url), {}, {}}).new_connections, 0) << "its own, kept";
  }
  EXPECT_EQ(opened(keyless), 1) << "a keyless config's connections serve its client only";

  // A TLS connection cannot be used from two processes, since each would advance its own copy of
  // the session state and the record sequence would no longer fit.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays -1 when the request throws, so the child then exits with 1 like for a wrong count.
    long n = -1;
    try {
      HttpSettings s;
      s.tls = role.dangerous_client_config();
      HttpClient c(s);
      n = c.send(HttpRequest{"GET", Url::parse(url), {}, {}}).new_connections;
    } catch (...) {
    }
    ::_exit(n == 1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a forked child opens its own connection";
  // The child must neither have used nor closed the connection it inherited; the parent still
  // reaches the server through it.
  EXPECT_EQ(opened(role.dangerous_client_config()), 0) << "the parent's connection is still its own";

  // Connections of identities whose clients are gone: a few are kept, the oldest end.
  std::vector<TlsConfig> gone;
  for (int i = 0; i < 6; ++i) {
    gone.push_back(role);
    // Each call makes an identity of its own even though the added roots are the same, so each
    // round opens a connection.
    gone.back().add_public_roots();  // other roots: another identity
    EXPECT_EQ(opened(gone.back().dangerous_client_config()), 1);
  }
  // The latest is checked before the oldest, because opening a connection for gone[0] again takes
  // a place itself and could push another one out.
  EXPECT_EQ(opened(gone[5].dangerous_client_config()), 0) << "the latest kept";
  EXPECT_EQ(opened(gone[0].dangerous_client_config()), 1) << "the oldest ended";
}

// A process loads one role's files more than once (the daemon's health check, then the role's
// clients): loads of unchanged files share their connections; rewritten files are read again.
TEST(HttpClientPool, LoadsOfUnchangedFilesShareConnections) {
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  const std::string url = d.url("https") + "/health";
  TempDir dir;
  write_tls_dir(dir.path(), "client_ed25519.crt", "client_ed25519.key", "ca.crt");
  EXPECT_EQ(opened_for(url, TlsConfig::load(dir.path()).client_config_to_web()), 1);
  // The two loads are separate calls with no object in common in this test, so sharing shows that
  // unchanged files lead to the same identity.
  EXPECT_EQ(opened_for(url, TlsConfig::load(dir.path()).client_config_to_web()), 0) << "another load, the same files";

  // No ca is passed, so the ca.crt written earlier stays in the directory until it is removed
  // below.
  write_tls_dir(dir.path(), "chain.crt", "client_p256.key");
  TlsConfig rewritten = TlsConfig::load(dir.path());
  EXPECT_EQ(rewritten.leaf_cn(), "alice") << "the files as they are now";
  std::filesystem::remove(dir.path() / "ca.crt");
  // The load still works without ca.crt because chain.crt carries its issuer.
  EXPECT_EQ(TlsConfig::load(dir.path()).leaf_cn(), "alice") << "a file gone is a change";
  write_tls_dir(dir.path(), "client_ed25519.crt", "client_ed25519.key", "ca.crt");
  TlsConfig back = TlsConfig::load(dir.path());
  EXPECT_EQ(back.leaf_cn(), "talvek-collector");
  // The bytes are those of the first load, yet its connections are not taken up again: files
  // written anew count as changed even with the same content.
  EXPECT_EQ(opened_for(url, back.client_config_to_web()), 1) << "rewritten files: a load of its own";
  // Must affect only this copy. The fresh load at the end finds the connection opened before this
  // call, so the added roots did not reach what later loads get.
  back.add_public_roots();
  EXPECT_EQ(opened_for(url, back.client_config_to_web()), 1) << "a copy given other roots";
  EXPECT_EQ(opened_for(url, TlsConfig::load(dir.path()).client_config_to_web()), 0) << "the loaded roots unchanged";
}

}  // namespace
}  // namespace vorn::env
