/*
 * Prepares POST requests against one base URL and hands each back as a PreparedPost for the caller
 * to extend and send. ApiClient::post joins base and path, parses the result, fetches the shared
 * HTTP client and adds signature headers if there is a TLS configuration and may_send_signature
 * accepts the URL. The HTTP client is built on first use and kept in http_ under mu_; a
 * PreparedPost shares ownership of it and so can outlive the ApiClient.
 */
#include "env/api_client.h"

#include <unistd.h>

#include "base/error.h"
#include "env/http_signature.h"

namespace vorn::env {

using namespace std::chrono_literals;

PreparedPost& PreparedPost::body(std::string bytes, std::string_view content_type) {
  request_.body = std::move(bytes);
  request_.headers.push_back({"content-type", std::string(content_type), false});
  return *this;
}

ApiClient::ApiClient(std::string_view base_url, std::shared_ptr<const TlsConfig> tls, size_t max_response_bytes)
    : tls_(std::move(tls)), max_response_bytes_(max_response_bytes), creator_(::getpid()) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_ = std::string(base_url);
}

HttpSettings ApiClient::settings_for(const TlsConfig* tls) {
  HttpSettings s;
  if (tls != nullptr) s.tls = tls->client_config_to_web();
  s.connect_timeout = 10s;
  s.low_speed_bytes = 1;
  s.low_speed_time = 60s;
  s.remember_outage = true;
  return s;
}

std::shared_ptr<const HttpClient> ApiClient::http() const {
  {
    std::lock_guard lock(mu_);
    if (http_) return http_;
  }
  // Built outside the lock; a client another thread stored meanwhile wins.
  HttpSettings settings = settings_for(tls_.get());
  settings.max_response_bytes = max_response_bytes_;
  auto built = std::make_shared<const HttpClient>(std::move(settings));
  std::lock_guard lock(mu_);
  if (!http_) http_ = std::move(built);
  return http_;
}

PreparedPost ApiClient::post(std::string_view path) const {
  // Must come before http(): a fork can copy mu_ while another thread holds it, and locking it in
  // the child would then hang.
  if (::getpid() != creator_) {
    fatal("ApiClient used in a forked child: its HTTP client's connections and worker belong to the parent");
  }
  std::string text = fmt::format("{}{}", base_, path);
  Url url = [&] {
    try {
      return Url::parse(text);
    } catch (const IoError& e) {
      throw IoError(IoErrorKind::Other, fmt::format("bad url {}: {}", text, e.message()));
    }
  }();
  HttpRequest request{"POST", std::move(url), {}, {}};
  std::shared_ptr<const HttpClient> client = http();
  if (tls_ && may_send_signature(text)) {
    // The path is read from request.url because the local url has been moved from by now.
    for (auto& [name, value] : HttpSignature::sign(*tls_, "POST", request.url.path()).into_headers()) {
      request.headers.push_back({std::move(name), std::move(value), true});
    }
  }
  return PreparedPost(std::move(client), std::move(request));
}

}  // namespace vorn::env
