/*
 * Decides by text alone whether an address may be used: length and characters first, then the
 * prefix, then the part after the last colon. Nothing is resolved or contacted.
 */
#include "run/app_master_address.h"

#include <charconv>

#include "base/log.h"
#include "base/uuid.h"

namespace vorn::run {

namespace {

bool printable(std::string_view s) {
  for (char c : s) {
    // Refuses spaces and control characters. Bytes from 0x80 up fail one of the two tests whether
    // char is signed or not.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end check refuses trailing text such as "80x"; "99999" parses but fails the range.
  return ec == std::errc{} && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

}  // namespace

bool is_acceptable_master_address(std::string_view a) {
  if (a.size() > kMaxMasterAddressBytes || !printable(a)) return false;
  if (a.starts_with("direct:")) {
    auto rest = a.substr(7);
    // The last colon splits off the port, so a host may contain colons: "::1:8080" gives host
    // "::1" and port "8080".
    auto colon = rest.rfind(':');
    return colon != std::string_view::npos && colon > 0 && valid_port(rest.substr(colon + 1));
  }
  if (a.starts_with("tunnel:")) {
    auto rest = a.substr(7);
    auto colon = rest.rfind(':');
    return colon != std::string_view::npos && colon > 0 && Uuid::try_parse(rest.substr(colon + 1)).has_value();
  }
  return false;
}

bool accept_request_master(std::string_view address) {
  if (is_acceptable_master_address(address)) return true;
  log::warn("vorn_run::app", "Ignoring request master address {:?}",
            address.substr(0, std::min(address.size(), kMaxMasterAddressBytes)));
  return false;
}

bool sensors_disabled_by_env(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

}  // namespace vorn::run
