// Settings documents from the database: the administrator document and a user's
// notification switches. Only a JsonError may come out, and twice the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/admin_config.h"
#include "api/json_read.h"
#include "api/users.h"

namespace {

std::string outcome(std::string_view text) {
  std::string out;
  try {
    auto m = vorn::api::AdminConfigMap::from_json(text);
    out += "admin:" + std::to_string(m.post_merge_branches.size());
  } catch (const vorn::api::json::JsonError& e) {
    out += e.message();
  }
  try {
    out += "|" + vorn::api::to_string(vorn::api::NotifyConfig::from_json(text));
  } catch (const vorn::api::json::JsonError& e) {
    out += "|" + e.message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (outcome(text) != outcome(text)) std::abort();
  return 0;
}
