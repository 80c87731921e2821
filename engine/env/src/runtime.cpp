/*
 * Sets up OpenSSL and then libcurl under one once_flag, so concurrent callers wait until the first
 * has finished both.
 */
#include "env/runtime.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

#include "base/error.h"

namespace vorn::env {

void runtime_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    check(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1,
          "OpenSSL initialisation failed");
    check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "libcurl initialisation failed");
  });
}

}  // namespace vorn::env
