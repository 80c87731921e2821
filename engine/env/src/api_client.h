// A small blocking client bound to one base URL of the web service; every POST it
// prepares carries the role's signature headers. Usable from several threads; not usable
// in a forked child of the process that created it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "env/http_client.h"
#include "env/tls_config.h"

namespace vorn::env {

class PreparedPost {
 public:
  PreparedPost(std::shared_ptr<const HttpClient> http, HttpRequest request)
      : http_(std::move(http)), request_(std::move(request)) {}

  PreparedPost& body(std::string bytes, std::string_view content_type);
  // Whole request; 0: the client's settings.
  PreparedPost& timeout(std::chrono::milliseconds limit) {
    request_.timeout = limit;
    return *this;
  }
  const HttpRequest& request() const { return request_; }
  // Sends it; transport failures throw IoError (see HttpClient::send).
  HttpResponse send() const { return http_->send(request_); }

 private:
  std::shared_ptr<const HttpClient> http_;
  HttpRequest request_;
};

class ApiClient {
 public:
  // Never fails and does no I/O; trailing "/" of the base are dropped. A reply body larger
  // than `max_response_bytes` (0: unbounded) fails the request.
  ApiClient(std::string_view base_url, std::shared_ptr<const TlsConfig> tls, size_t max_response_bytes = 0);

  // The base URL followed by `path`, signed with "POST" and the path as sent. Throws
  // IoError (Other) "bad url {}: {}" or the signing and TLS settings errors. Called in a
  // forked child it stops the process: the client's connections belong to the parent.
  PreparedPost post(std::string_view path) const;

  const std::string& base_url() const { return base_; }

  // Connection set-up 10 s; a transfer slower than 1 byte/s for 60 s is aborted.
  static HttpSettings settings_for(const TlsConfig* tls);

 private:
  std::shared_ptr<const HttpClient> http() const;

  std::string base_;
  std::shared_ptr<const TlsConfig> tls_;
  size_t max_response_bytes_;
  pid_t creator_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const HttpClient> http_;
};

}  // namespace vorn::env
