#include "env/api_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/error.h"
#include "base/log.h"
#include "env/http_signature.h"
#include "net_fixture.h"

namespace vorn::env {
namespace {

using testing::cert_text;
using testing::StandIn;

std::shared_ptr<const TlsConfig> role(const std::string& name) {
  return std::make_shared<const TlsConfig>(
      TlsConfig::create(cert_text(name + ".crt"), cert_text(name + ".key"), cert_text("ca.crt")));
}

struct Auth {
  int64_t t = 0;
  int alg = 0;
  std::vector<uint8_t> sig;
};

Auth parse_auth(const std::string& auth) {
  Auth a;
  size_t t = auth.find("t="), alg = auth.find(",alg="), sig = auth.find(",sig=");
  EXPECT_EQ(t, 0u);
  a.t = std::stoll(auth.substr(2, alg - 2));
  a.alg = std::stoi(auth.substr(alg + 5, sig - alg - 5));
  a.sig = base64_decode(auth.substr(sig + 5));
  return a;
}

// Checks the signature with the certificate's public key, as the web service does.
bool verifies(const HttpSignature& s, const std::string& message) {
  std::vector<uint8_t> der = base64_decode(s.cert_b64);
  const unsigned char* p = der.data();
  detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  Auth a = parse_auth(s.auth);
  const EVP_MD* md = a.alg == kAlgEd25519 ? nullptr : a.alg == kAlgEcdsaP384Sha384 ? EVP_sha384() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(ctx.get(), a.sig.data(), a.sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

TEST(HttpSignature, PerKeyType) {
  struct Case {
    std::string key;
    int alg;
  };
  const Case cases[] = {{"client_ed25519", kAlgEd25519},
                        {"client_p256", kAlgEcdsaP256Sha256},
                        {"client_p384", kAlgEcdsaP384Sha384},
                        {"client_rsa", kAlgRsaPkcs1Sha256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto tls = role(c.key);
    HttpSignature s = HttpSignature::sign_at(*tls, 1700000000, "POST", "/api/x");
    EXPECT_EQ(parse_auth(s.auth).alg, c.alg);
    EXPECT_EQ(base64_decode(s.cert_b64), tls->chain_der().front());
    EXPECT_TRUE(verifies(s, "1700000000.POST./api/x"));
    EXPECT_FALSE(verifies(s, "1700000000.POST./api/y"));
    auto headers = std::move(s).into_headers();
    EXPECT_EQ(headers[0].first, "x-vorn-cert");
    EXPECT_EQ(headers[1].first, "x-vorn-auth");
  }
  // The same second gives the same t.
  auto tls = role("client_ed25519");
  for (int i = 0; i < 3; ++i) {
    Auth a = parse_auth(HttpSignature::sign(*tls, "POST", "/p").auth);
    Auth b = parse_auth(HttpSignature::sign(*tls, "POST", "/p").auth);
    if (a.t == b.t) break;  // crossed a second boundary: try again
    EXPECT_LT(i, 2);
  }
}

TEST(HttpSignature, UnsupportedKeyIsAnError) {
  auto tls = role("client_p521");
  try {
    HttpSignature::sign(*tls, "POST", "/p");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.message(), "client key algorithm 1.2.840.10045.2.1 curve 1.3.132.0.35 is not one we sign with");
  }
}

TEST(HttpSignature, MaySendSignature) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://anything.example/x", true},  {"HTTPS://a", true},         {"http://localhost:1/x", true},
      {"http://127.0.0.5:1", true},          {"http://[::1]:29111/", true}, {"http://user@127.0.0.1/", true},
      {"http://10.0.0.1:8123/x", false},     {"http://web.example", false}, {"http://127.0.0.1.evil.example", false},
      {"http://[::ffff:10.0.0.1]:1", false}, {"web.example:80", false},
  };
  log::CaptureSink logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(may_send_signature(c.url), c.ok);
  }
  auto warnings = logs.messages(log::Level::Warning);
  EXPECT_LE(warnings.size(), 1u) << "warned once per process";
}

TEST(ApiClient, UrlsAndHeaders) {
  auto tls = role("client_ed25519");
  struct Case {
    std::string base, path, url, signed_path;
  };
  const Case cases[] = {
      {"https://h:1/", "/get", "https://h:1/get", "/get"},
      {"https://h:1//", "/get", "https://h:1/get", "/get"},
      {"https://h:1/prefix", "/get", "https://h:1/prefix/get", "/prefix/get"},
      {"https://h:1/prefix", "get", "https://h:1/prefixget", "/prefixget"},
      {"https://h:1", "/a?x=1", "https://h:1/a?x=1", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    ApiClient client(c.base, tls);
    PreparedPost p = client.post(c.path);
    EXPECT_EQ(p.request().url.text(), c.url);
    ASSERT_EQ(p.request().headers.size(), 2u);
    EXPECT_TRUE(p.request().headers[0].sensitive && p.request().headers[1].sensitive);
    HttpSignature s{p.request().headers[0].value, p.request().headers[1].value};
    EXPECT_TRUE(verifies(s, std::to_string(parse_auth(s.auth).t) + ".POST." + c.signed_path));
    EXPECT_EQ(p.request().debug().find(s.auth), std::string::npos);
  }
  EXPECT_TRUE(ApiClient("https://h", nullptr).post("/x").request().headers.empty());
  // Plain http to another machine: no signature headers.
  EXPECT_TRUE(ApiClient("http://192.0.2.1:1", tls).post("/x").request().headers.empty());
  EXPECT_EQ(ApiClient("https://h", tls).post("/x").request().headers.size(), 2u);
  try {
    ApiClient("https://h:99999", tls).post("/x");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_TRUE(e.message().starts_with("bad url https://h:99999/x: ")) << e.message();
  }
}

std::string notify_body(const std::string& job) {
  return R"({"recipients":[{"EmailOnly":{"email":"a@b.example"}}],"job_id":")" + job +
         R"(","event":"started","message":{"text":"hi"}})";
}

std::vector<std::string> notify_lines(const StandIn& d) {
  std::ifstream f(d.local_home() / "web" / "notify.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// Signed notifications to the TLS stand-in, which checks chain, time and signature.
TEST(ApiClient, SignedNotifyPerKeyType) {
  StandIn d(StandIn::WebTls{"web_talvek.crt", "web_talvek.key", "ca.crt"});
  for (const std::string key : {"client_ed25519", "client_p256", "client_p384", "client_rsa"}) {
    SCOPED_TRACE(key);
    ApiClient client(d.url("https") + "/api/", role(key));
    HttpResponse r = client.post("/collector/notifyUser").body(notify_body(key), "application/json").send();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ApiClient unsigned_client(d.url("https"), nullptr);
  EXPECT_THROW(unsigned_client.post("/api/collector/notifyUser").send(), IoError)
      << "no client identity: the self-made authority is not trusted by default";
  auto lines = notify_lines(d);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("\"signer\": \"alice\""), std::string::npos) << lines[1];
}

TEST(ApiClient, ConcurrentPosts) {
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  ApiClient client(d.url("https"), role("client_p256"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = client.post("/api/collector/notifyUser").body(notify_body(std::to_string(t)), "application/json").send();
        if (r.status == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(notify_lines(d).size(), 20u);
}

// libcurl opens its sockets without close-on-exec; ours ask for it, so a program started
// while a connection is kept for the next request does not inherit it.
TEST(ApiClient, KeptConnectionIsCloseOnExec) {
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  ApiClient client(d.url("https"), role("client_p256"));
  auto r = client.post("/api/collector/notifyUser").body(notify_body("cloexec"), "application/json").send();
  ASSERT_EQ(r.status, 200) << r.body;
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) != d.web_port) continue;
    ++kept;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(kept, 1) << "the connection stays for the next request";
}

using ApiClientDeathTest = ::testing::Test;

TEST(ApiClientDeathTest, PostInForkedChildDies) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must be a plain fork of this process
  ApiClient client("https://127.0.0.1:1", role("client_ed25519"));
  EXPECT_DEATH(client.post("/x"), "ApiClient used in a forked child");
}

}  // namespace
}  // namespace vorn::env
