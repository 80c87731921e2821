// The public web authorities compiled in at build time (the build machine's CA bundle).
#pragma once

#include <string_view>

namespace vorn::env::detail {

// PEM text of every public root certificate.
std::string_view public_roots_pem();

}  // namespace vorn::env::detail
