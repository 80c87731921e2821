// Owning handles for the OpenSSL objects of this library, and the error-queue text.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vorn::env::detail {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Shared, immutable OpenSSL objects (the library's own reference counts are not used, so
// that ownership stays visible in C++).
using SharedX509 = std::shared_ptr<X509>;
inline SharedX509 share(X509Ptr p) { return SharedX509(p.release(), X509Free{}); }

// Text of the thread's OpenSSL error queue (emptied), or `fallback` when it is empty.
inline std::string take_openssl_error(const char* fallback = "unknown error") {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace vorn::env::detail
