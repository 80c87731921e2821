/*
 * Builds the two headers that prove a client's role: the leaf certificate, and a signature over
 * time, method and path made with the key belonging to it. The time comes from the clock or from
 * the caller; the key type then picks the algorithm code and digest, and OpenSSL signs the joined
 * text. A separate gate decides from a URL alone whether such headers may be sent there; signing
 * does not consult it, so callers ask it first. The only state kept between calls is a
 * process-wide flag that limits the gate's warning to one.
 */
#include "env/http_signature.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/base64.h"
#include "base/error.h"
#include "base/log.h"
#include "base/url.h"
#include "env/tls_config.h"

namespace vorn::env {

namespace {

IoError sign_error(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }

// The last argument 1 asks for dotted numbers rather than a name. OBJ_obj2txt returns the full
// length of the text even when it was cut to fit, so the length is capped at 127, the characters
// that fit before the terminator.
std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : "unknown";
}

// "<key algorithm OID>[ curve <curve OID>]" of the leaf, for the unsupported-key message.
std::string key_algorithm_text(const std::vector<uint8_t>& leaf_der) {
  // d2i_X509 advances the pointer it is given, hence the copy.
  const unsigned char* p = leaf_der.data();
  detail::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  if (!leaf) return "unparseable";
  ASN1_OBJECT* alg = nullptr;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, X509_get_X509_PUBKEY(leaf.get())) != 1) {
    return "unparseable";
  }
  // The algorithm and parameter pointers point into the leaf, so they are turned into text before
  // it is freed.
  std::string out = oid_text(alg);
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
  // An EC key carries its curve as an object id in the parameters; a P-521 key reads
  // "1.2.840.10045.2.1 curve 1.3.132.0.35".
  if (OBJ_obj2nid(alg) == NID_X9_62_id_ecPublicKey && ptype == V_ASN1_OBJECT) {
    out += " curve " + oid_text(static_cast<const ASN1_OBJECT*>(pval));
  }
  return out;
}

struct Scheme {
  int code;
  const EVP_MD* md;  // null for Ed25519
};

std::optional<Scheme> scheme_for(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return Scheme{kAlgEd25519, nullptr};
    case EVP_PKEY_RSA: return Scheme{kAlgRsaPkcs1Sha256, EVP_sha256()};
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return std::nullopt;
      // The group name may be OpenSSL's own ("prime256v1") or the NIST one ("P-256"). OBJ_txt2nid
      // is tried first and the NIST table second, so both spellings reach the same nid.
      int nid = OBJ_txt2nid(group);
      if (nid == NID_undef) nid = EC_curve_nist2nid(group);
      if (nid == NID_X9_62_prime256v1) return Scheme{kAlgEcdsaP256Sha256, EVP_sha256()};
      if (nid == NID_secp384r1) return Scheme{kAlgEcdsaP384Sha384, EVP_sha384()};
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "localhost.") return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host of an authority: without user information, brackets and port.
std::string_view authority_host(std::string_view authority) {
  // For "user@[::1]:8080" this leaves "[::1]:8080"; the closing bracket is at index 4, so three
  // characters from index 1 give "::1". Brackets are handled before the port, because an IPv6
  // address has colons of its own.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    size_t end = authority.find(']');
    return authority.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::atomic<bool> g_warned_plain_http{false};

}  // namespace

HttpSignature HttpSignature::sign(const TlsConfig& tls, std::string_view method, std::string_view path) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast to seconds, which rounds toward zero: half a second before the epoch
  // would otherwise pass as 0.
  if (since.count() < 0) throw sign_error("clock before epoch");
  return sign_at(tls, std::chrono::duration_cast<std::chrono::seconds>(since).count(), method, path);
}

HttpSignature HttpSignature::sign_at(const TlsConfig& tls, int64_t t, std::string_view method, std::string_view path) {
  // The error path below reads the first certificate of the chain, so an empty chain must be
  // refused first.
  if (tls.chain_der().empty()) throw sign_error("client has no certificate");
  EVP_PKEY* key = tls.signing_key();
  std::optional<Scheme> scheme = scheme_for(key);
  if (!scheme) {
    throw sign_error(
        fmt::format("client key algorithm {} is not one we sign with", key_algorithm_text(tls.chain_der().front())));
  }
  // For example "1700000000.POST./v1/runs". The same t goes into the auth header, from which the
  // receiver can rebuild this text.
  std::string message = fmt::format("{}.{}.{}", t, method, path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig;
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  // The one-shot EVP_DigestSign is used because Ed25519 has no streaming form and takes a null
  // digest. This first call, without a buffer, only reports the largest possible size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, scheme->md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
    // The error queue belongs to the thread; entries left here would show up in the text of a
    // later, unrelated failure.
    ERR_clear_error();
    throw sign_error("sign request failed");
  }
  sig.resize(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data, message.size()) != 1) {
    ERR_clear_error();
    throw sign_error("sign request failed");
  }
  // A DER-encoded ECDSA signature can be shorter than the size announced, so the unused tail is
  // cut off before encoding.
  sig.resize(len);
  HttpSignature out;
  out.cert_b64 = tls.leaf_b64();
  out.auth = fmt::format("t={},alg={},sig={}", t, scheme->code, base64_encode(sig));
  return out;
}

std::array<std::pair<std::string, std::string>, 2> HttpSignature::into_headers() && {
  return {std::pair<std::string, std::string>{"x-vorn-cert", std::move(cert_b64)},
          std::pair<std::string, std::string>{"x-vorn-auth", std::move(auth)}};
}

bool may_send_signature(std::string_view target) {
  std::optional<std::string_view> scheme = url::get_url_scheme(target);
  std::string_view host = authority_host(url::get_url_authority(target));
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Schemes and host names ignore case, so both are lowered before comparing. A target without a
  // scheme is treated as plain http and passes only for a loopback host.
  std::string s = scheme ? lower(*scheme) : std::string();
  if (s == "https" || s == "wss") return true;
  if (is_loopback_host(lower(host))) return true;
  // exchange returns the old value, so of several threads refused at once exactly one logs.
  if (!g_warned_plain_http.exchange(true)) {
    log::warn("env::sign", "Not sending signature headers over plain {} to {}: they could be replayed",
              s.empty() ? "http" : s, host);
  }
  return false;
}

}  // namespace vorn::env
