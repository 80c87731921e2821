// The client interface of the key-value service, implemented over a stream (KvClient) and
// over HTTP (HttpKvClient); kv::connect picks one from the environment's address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "env/role_config.h"
#include "kv/proto.h"

namespace vorn::kv {

using OwnedPair = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;  // value, metadata

// All operations block and throw kv::Error; none retries.
class KvProvider {
 public:
  virtual ~KvProvider() = default;

  // Stores an entry unconditionally; empty metadata is sent as none.
  virtual void put(EntryKind kind, Bytes key, Bytes value, Bytes metadata) = 0;
  // Calls `consumer` exactly once with the entry; an absent entry is NotFound.
  virtual void get(EntryKind kind, Bytes key, const EntryFn& consumer) = 0;
  // Stores the entry only when the stored metadata equals `expected_md` (empty matches an
  // absent entry). When the service refused, `on_current` gets the entry stored now.
  virtual void try_put(EntryKind kind, Bytes key, Bytes expected_md, Bytes value, Bytes metadata,
                       const EntryFn& on_current) = 0;

  // The value alone (an empty value is an entry, not NotFound).
  virtual std::vector<uint8_t> get_owned(EntryKind kind, Bytes key);
  // Nothing when the write was applied, else the stored (value, metadata).
  virtual std::optional<OwnedPair> try_put_owned(EntryKind kind, Bytes key, Bytes expected_md, Bytes value,
                                                 Bytes metadata);
};

// An HTTP client for "http://…" and "https://…" addresses (the prefix alone decides), else
// a stream client (KvClient::create's failure passes through unchanged).
std::unique_ptr<KvProvider> connect(const env::RoleConfig& role_config);

}  // namespace vorn::kv
