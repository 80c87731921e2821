// The one blocking HTTP client of the engine, over libcurl.
//
// An HttpClient is a set of settings over the process's pool of idle easy handles. Each
// handle keeps its own connection cache, so a connection serves one request at a time and
// concurrent callers get separate handles (libcurl cannot share one connection cache
// between threads that use it at the same moment). Clients whose TLS settings have the same
// connection key (or that have none) take handles from one list, so that a connection one
// of them opened serves the others: a process talks to each service over few connections,
// whatever number of clients it builds. TLS is set up per connection from the
// settings' TlsClientConfig: the role's trust store, client chain and key, TLS 1.3 and the
// settings' server verifier (libcurl's own host check and CA file are switched off).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/tls_config.h"

typedef struct Curl_URL CURLU;

namespace vorn::env {

// A URL parsed the way libcurl sends it: the path read back from it is the path on the wire.
class Url {
 public:
  // Throws IoError (InvalidInput) with libcurl's reason as its text.
  static Url parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

  std::string text() const;
  std::string scheme() const;
  // Host without IPv6 brackets.
  std::string host() const;
  // The path component (no query), as sent.
  std::string path() const;
  CURLU* handle() const { return h_.get(); }

 private:
  struct Free {
    void operator()(CURLU* u) const;
  };
  explicit Url(CURLU* u) : h_(u) {}
  std::string part(int which) const;
  std::unique_ptr<CURLU, Free> h_;
};

struct HttpSettings {
  std::shared_ptr<const TlsClientConfig> tls;  // null: libcurl's defaults and system roots
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};          // whole request; 0: none
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  size_t max_response_bytes = 0;  // 0: unbounded
  std::chrono::seconds tcp_keepalive_idle{0};  // probes after this much silence; 0: none
  std::chrono::seconds max_idle_conn_age{0};   // idle connections older than this are not reused; 0: libcurl's default
  // A services client: a host that timed out fails later requests at once (env/services_outage.h).
  bool remember_outage = false;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in debug output
};

struct HttpRequest {
  std::string method = "GET";
  Url url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Whole request, overriding the settings' timeout when shorter; 0: the settings'.
  std::chrono::milliseconds timeout{0};

  // The method, URL and headers, sensitive values replaced by "<sensitive>".
  std::string debug() const;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  long new_connections = 0;  // connections opened for this request (0: a pooled one was reused)
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  // In a forked child the handles are leaked: cleaning them up would shut down the
  // parent's TLS connections, whose state the child shares.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response. Any status is a response; a transport
  // failure throws IoError with libcurl's description: TimedOut, ConnectionRefused,
  // InvalidData for a body beyond max_response_bytes, else Other.
  // Only in the creating process (fatal elsewhere).
  HttpResponse send(const HttpRequest& request) const;

  const HttpSettings& settings() const { return settings_; }

  struct Handle;  // one easy handle and its per-request state (http_client.cpp)

 private:
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> h) const;

  HttpSettings settings_;
  pid_t creator_;
  std::string pool_key_;  // the client's list of idle handles in the process's pool
  bool own_list_ = false;  // a list of its own, emptied when the client goes
};

}  // namespace vorn::env
