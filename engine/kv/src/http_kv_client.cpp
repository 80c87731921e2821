/*
 * Sends key-value operations as HTTP posts and reads the replies. Each public operation builds its
 * request buffer and passes it to exchange, which posts it and hands the reply body to
 * read_response along with the caller's consumer. Failures to prepare, send or get a 2xx status
 * all become Other errors with different prefixes.
 */
#include "kv/http_kv_client.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorn::kv {

// The process id is recorded here so that post can tell when it runs in a forked child.
HttpKvClient::HttpKvClient(std::string_view base_url, std::shared_ptr<const env::TlsConfig> tls)
    : api_(base_url, std::move(tls), kMaxReplyBytes), creator_(::getpid()) {}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
      {411, "Length Required"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", code, reason);
  }
  // A code outside the table, such as 418, gives just "418".
  return std::to_string(status);
}

Error http_err(const vorn::Error& e) { return Error::other(fmt::format("kv http: {:#}", e)); }

std::string HttpKvClient::post(std::string_view op, const std::vector<uint8_t>& body) const {
  // Checked before anything is prepared or sent, so a child never touches connections it shares
  // with its parent.
  if (pid_t now = ::getpid(); now != creator_) {
    throw Error::other(fmt::format(
        "kv {}: HTTP client used in a forked child (pid {}): its connections belong to process {}", op, now, creator_));
  }
  // An optional lets the request be created inside the try block, with its own error text, and
  // still be used after it.
  std::optional<env::PreparedPost> req;
  try {
    req.emplace(api_.post(fmt::format("/{}", op)));
  } catch (const vorn::Error& e) {
    throw Error::other(fmt::format("kv {}: {:#}", op, e));
  }
  // Built from pointer and length, so zero bytes in the binary request are kept.
  req->body(std::string(reinterpret_cast<const char*>(body.data()), body.size()), "application/octet-stream");
  env::HttpResponse resp;
  try {
    resp = req->send();
  } catch (const vorn::Error& e) {
    throw http_err(e);
  }
  // Redirects count as failures too: 302 gives "kv http 302 Found: " and the body.
  if (resp.status < 200 || resp.status > 299) {
    // A body that is not valid UTF-8 is left out, which keeps the error message valid text.
    std::string text = utf8_valid(resp.body) ? std::move(resp.body) : std::string();
    throw Error::other(fmt::format("kv http {}: {}", status_text(resp.status), text));
  }
  return std::move(resp.body);
}

void HttpKvClient::exchange(Op op, const std::vector<uint8_t>& request, const EntryFn& consumer) const {
  std::string reply = post(op_name(op), request);
  // The buffer passed on points into reply, so this local must live until read_response has
  // returned.
  read_response({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}, op, std::nullopt, consumer);
}

void HttpKvClient::put(EntryKind kind, Bytes key, Bytes value, Bytes metadata) {
  exchange(Op::Put, build_put(0, kind, key, value, metadata), {});
}

void HttpKvClient::get(EntryKind kind, Bytes key, const EntryFn& consumer) {
  exchange(Op::Get, build_get(0, kind, key), consumer);
}

void HttpKvClient::try_put(EntryKind kind, Bytes key, Bytes expected_md, Bytes value, Bytes metadata,
                           const EntryFn& on_current) {
  exchange(Op::TryPut, build_try_put(0, kind, key, expected_md, value, metadata), on_current);
}

}  // namespace vorn::kv
