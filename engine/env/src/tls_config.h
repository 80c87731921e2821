// A role's TLS identity (certificate chain, private key, trusted authorities) and the client
// settings built from it for the three ways the engine reaches the services.
//
//   TlsConfig ──build_client_config──────► TlsClientConfig{verifier: WebPkiVerifier}
//             ──client_config_to_web─────► TlsClientConfig{verifier: CustomTlsVerifier}
//             ──dangerous_client_config──► TlsClientConfig{verifier: AnyNameVerifier}
//
// Every connection presents the role's chain as client certificate and speaks TLS 1.3 only.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "env/ossl.h"

namespace vorn::env {

// Checks a server's chain when a connection is set up.
class ServerVerifier {
 public:
  virtual ~ServerVerifier() = default;
  // `ctx` holds the presented leaf and its untrusted chain; `server_name` is the host name or
  // IP address the connection asked for. Sets ctx's error (X509_V_OK when accepted).
  virtual bool verify(X509_STORE_CTX* ctx, std::string_view server_name) const = 0;
  virtual std::string debug() const = 0;
};

// The chain must lead to the trust roots and the leaf must carry the server name.
class WebPkiVerifier : public ServerVerifier {
 public:
  explicit WebPkiVerifier(std::shared_ptr<X509_STORE> roots) : roots_(std::move(roots)) {}
  bool verify(X509_STORE_CTX* ctx, std::string_view server_name) const override;
  std::string debug() const override { return "WebPkiVerifier"; }
  // The X509_V_* result of checking the chain in `ctx` against the roots, for `name` when
  // given (host name or IP address), else for any name.
  int check(X509_STORE_CTX* ctx, std::optional<std::string_view> name) const;

 private:
  std::shared_ptr<X509_STORE> roots_;
};

// `inner` for the server name; on a name mismatch (only) again for `allowed_host`, the
// services' fixed internal name, so that one certificate serves every address of the web
// service.
class CustomTlsVerifier : public ServerVerifier {
 public:
  CustomTlsVerifier(WebPkiVerifier inner, std::string allowed_host)
      : inner_(std::move(inner)), allowed_host_(std::move(allowed_host)) {}
  bool verify(X509_STORE_CTX* ctx, std::string_view server_name) const override;
  std::string debug() const override;
  // The X509_V_* result without logging.
  int check(X509_STORE_CTX* ctx, std::string_view server_name) const;

 private:
  WebPkiVerifier inner_;
  std::string allowed_host_;
};

// For the database and key-value connections, whose addresses often match no name of the
// certificate: the checks of CustomTlsVerifier, and besides them any name for a chain to
// the role's own authorities (not the public ones). An unchecked server would let a
// machine in the middle replay a request's signature headers with another body.
class AnyNameVerifier : public ServerVerifier {
 public:
  AnyNameVerifier(CustomTlsVerifier named, WebPkiVerifier own) : named_(std::move(named)), own_(std::move(own)) {}
  bool verify(X509_STORE_CTX* ctx, std::string_view server_name) const override;
  std::string debug() const override;

 private:
  CustomTlsVerifier named_;
  WebPkiVerifier own_;  // over the role's own anchors only
};

// What the verification callback of one connection checks against: set before the
// connection's handshake and kept alive for it by the HTTP handle.
struct VerifyTarget {
  const ServerVerifier* verifier = nullptr;
  std::string server_name;
};

// TLS client settings: trust roots, client chain and key, and the server check. Immutable
// and shared by every connection made with them.
struct TlsClientConfig {
  std::shared_ptr<X509_STORE> roots;
  std::vector<detail::SharedX509> chain;  // leaf first
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<const ServerVerifier> verifier;
  // Configs with equal keys trust, present and check alike, so that a connection one of them
  // made may serve a holder of the other; empty: this config's connections serve only it.
  // The key names the shared objects the config holds, which cannot be reused while it lives.
  std::string connection_key;

  // Configures the SSL_CTX of one new connection. `target` must stay valid until the
  // connection's handshake is over. Returns false (OpenSSL's error queue filled) when the
  // context refuses the settings.
  bool apply(SSL_CTX* ctx, const VerifyTarget* target) const;
};

class TlsConfig {
 public:
  // Reads "ca.crt" (optional), "tls.crt" and "tls.key" from `dir` and builds the config.
  // Throws IoError: "Cannot read {}: {}" with the read error's kind, or `create`'s error as
  // "{} (in {})" with its kind. A process's later loads of the same unchanged files give a
  // copy of the first (the same trust roots, key and chain: one connection key).
  static TlsConfig load(const std::filesystem::path& dir);

  // Builds from PEM texts; `ca_pem` may be empty (trust then comes from the chain).
  // Throws IoError (InvalidData unless noted) with the fixed texts of each check.
  static TlsConfig create(std::string_view cert_pem, std::string_view key_pem, std::string_view ca_pem);

  // The common name of the leaf when it is a UTF-8, printable, numeric or IA5 string.
  std::optional<std::string> leaf_cn() const;

  // Adds the public web authorities (built in and the system's store) to the trust roots.
  // Holders of settings built before keep the old roots.
  void add_public_roots();

  std::shared_ptr<const TlsClientConfig> build_client_config() const;
  std::shared_ptr<const TlsClientConfig> client_config_to_web() const;
  std::shared_ptr<const TlsClientConfig> dangerous_client_config() const;

  const std::vector<std::vector<uint8_t>>& chain_der() const { return chain_der_; }
  const std::vector<uint8_t>& key_der() const { return key_der_; }
  // Base64 (standard, padded) of the leaf's DER bytes, as the signature headers carry it.
  const std::string& leaf_b64() const { return leaf_b64_; }
  EVP_PKEY* signing_key() const { return key_.get(); }

  static constexpr std::string_view kFallbackHost = "talvek-web";

 private:
  TlsConfig() = default;
  static TlsConfig load_files(const std::filesystem::path& dir);
  std::shared_ptr<const TlsClientConfig> client_config(std::shared_ptr<const ServerVerifier> verifier,
                                                       std::string_view check) const;

  std::vector<uint8_t> key_der_;
  std::vector<detail::SharedX509> anchors_;  // the role's own trust anchors
  std::shared_ptr<X509_STORE> roots_;         // anchors_, plus public roots once added
  std::shared_ptr<X509_STORE> own_roots_;     // anchors_ only
  std::vector<std::vector<uint8_t>> chain_der_;
  std::string leaf_b64_;
  std::vector<detail::SharedX509> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace vorn::env
