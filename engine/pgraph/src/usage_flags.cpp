/*
 * Maps a span's type string to usage bits by exact comparison; "remote" sets two bits, and an
 * unmatched type gets kOther.
 */
#include "pgraph/usage_flags.h"

namespace vorn::pgraph {

UsageFlags UsageFlags::from_span_type(std::string_view typ) {
  if (typ == "cache") return {kCache};
  if (typ == "subproc") return {kSubprocess};
  if (typ == "remote") return {static_cast<uint16_t>(kSubprocess | kRemoteEnd)};
  if (typ == "client" || typ == "server" || typ == "consumer" || typ == "producer" || typ == "internal") {
    return {kRemoteEnd};
  }
  return {kOther};
}

}  // namespace vorn::pgraph
