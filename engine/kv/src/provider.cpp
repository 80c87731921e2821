#include "kv/provider.h"


#include "kv/http_kv_client.h"
#include "kv/kv_client.h"
#include "kv/stream.h"

namespace vorn::kv {

namespace {

// A copy of `bytes`. Stored graphs run to tens of MiB: faulting in a fresh copy page by
// page costs more than the copy itself, so large copies ask for transparent huge pages
// (where the system offers them on request) before the first byte is written.
std::vector<uint8_t> owned_copy(Bytes bytes) {
  std::vector<uint8_t> out;
  if (bytes.size() >= kHugeCopy) {
    out.reserve(bytes.size());
    advise_huge_pages(out.data(), bytes.size());
  }
  out.assign(bytes.begin(), bytes.end());
  return out;
}

}  // namespace

std::vector<uint8_t> KvProvider::get_owned(EntryKind kind, Bytes key) {
  std::vector<uint8_t> out;
  get(kind, key, [&](const Entry& e) { out = owned_copy(e.value); });
  return out;
}

std::optional<OwnedPair> KvProvider::try_put_owned(EntryKind kind, Bytes key, Bytes expected_md, Bytes value,
                                                   Bytes metadata) {
  std::optional<OwnedPair> out;
  try_put(kind, key, expected_md, value, metadata, [&](const Entry& e) {
    out.emplace(owned_copy(e.value), owned_copy(e.metadata));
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
