// One-time process set-up of the TLS and HTTP libraries.
#pragma once

namespace vorn::env {

// Initialises OpenSSL (the crypto provider of every TLS connection and signature) and
// libcurl's global state; the first call does the work, later calls nothing. Thread-safe.
void runtime_init();

}  // namespace vorn::env
