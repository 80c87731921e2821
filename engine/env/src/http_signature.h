// The signature headers that prove which role sends a request to the services:
//   x-vorn-cert: base64 of the role's leaf certificate (DER)
//   x-vorn-auth: "t={unix seconds},alg={TLS signature scheme},sig={base64 signature}"
// The signature covers "{t}.{METHOD}.{path}" (the path as sent, without query).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::env {

class TlsConfig;

// TLS signature-scheme codes sent as alg, by key type.
inline constexpr int kAlgEd25519 = 2055;
inline constexpr int kAlgEcdsaP256Sha256 = 1027;
inline constexpr int kAlgEcdsaP384Sha384 = 1283;
inline constexpr int kAlgRsaPkcs1Sha256 = 1025;

struct HttpSignature {
  std::string cert_b64;
  std::string auth;

  // Throws IoError (Other): "client key algorithm {} is not one we sign with",
  // "sign request failed" or "clock before epoch".
  static HttpSignature sign(const TlsConfig& tls, std::string_view method, std::string_view path);
  // Signs with an explicit time (seconds since the Unix epoch).
  static HttpSignature sign_at(const TlsConfig& tls, int64_t t, std::string_view method, std::string_view path);

  // x-vorn-cert, then x-vorn-auth.
  std::array<std::pair<std::string, std::string>, 2> into_headers() &&;
};

// Whether signature headers may go to this URL: over https, or plain http to a loopback
// host. Anything else would hand them to every listener on the way, who could replay them
// with another body; the first refusal of a process is logged as a warning. Every client
// that signs asks this first.
bool may_send_signature(std::string_view url);

}  // namespace vorn::env
