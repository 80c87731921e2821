#include "kv/provider.h"

#include "kv/http_kv_client.h"
#include "kv/kv_client.h"

namespace vorn::kv {

std::vector<uint8_t> KvProvider::get_owned(EntryKind kind, Bytes key) {
  std::vector<uint8_t> out;
  get(kind, key, [&](const Entry& e) { out.assign(e.value.begin(), e.value.end()); });
  return out;
}

std::optional<OwnedPair> KvProvider::try_put_owned(EntryKind kind, Bytes key, Bytes expected_md, Bytes value,
                                                   Bytes metadata) {
  std::optional<OwnedPair> out;
  try_put(kind, key, expected_md, value, metadata, [&](const Entry& e) {
    out.emplace(std::vector<uint8_t>(e.value.begin(), e.value.end()),
                std::vector<uint8_t>(e.metadata.begin(), e.metadata.end()));
  });
  return out;
}

std::unique_ptr<KvProvider> connect(const env::RoleConfig& role_config) {
  const std::string& addr = role_config.env.kv_addr;
  if ((addr.size() > 6 && addr.starts_with("http://")) || (addr.size() > 7 && addr.starts_with("https://"))) {
    return std::make_unique<HttpKvClient>(addr, role_config.tls);
  }
  return std::make_unique<KvClient>(KvClient::create(role_config));
}

}  // namespace vorn::kv
