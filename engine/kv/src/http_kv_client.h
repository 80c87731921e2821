// The key-value client over the signed HTTP client: each request buffer is the body of a
// POST to "{base}/get", "/put" or "/tryput", the reply's body the response buffer.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "env/api_client.h"
#include "kv/provider.h"

namespace vorn::kv {

class HttpKvClient final : public KvProvider {
 public:
  // Does no I/O. Reply bodies are capped at 256 MiB (the service's own limit).
  HttpKvClient(std::string_view base_url, std::shared_ptr<const env::TlsConfig> tls);

  void put(EntryKind kind, Bytes key, Bytes value, Bytes metadata) override;
  void get(EntryKind kind, Bytes key, const EntryFn& consumer) override;
  void try_put(EntryKind kind, Bytes key, Bytes expected_md, Bytes value, Bytes metadata,
               const EntryFn& on_current) override;

  // One exchange; returns the reply body. Throws Other: "kv {op}: {}" when the request
  // cannot be prepared, "kv http: {}" for transport failures, "kv http {status}: {body}"
  // for a status outside 2xx; in a forked child the call is refused (the HTTP client's
  // connections are the parent's).
  std::string post(std::string_view op, const std::vector<uint8_t>& body) const;

  static constexpr size_t kMaxReplyBytes = 256u << 20;

 private:
  void exchange(Op op, const std::vector<uint8_t>& request, const EntryFn& consumer) const;
  env::ApiClient api_;
  pid_t creator_;
};

// "404 Not Found": the code and its reason phrase (the code alone when it has none here).
std::string status_text(long status);

// A transport failure of the HTTP layer as Other "kv http: {}".
Error http_err(const vorn::Error& e);

}  // namespace vorn::kv
