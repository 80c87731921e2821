#include "env/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"
#include "env/runtime.h"

namespace vorn::env {

// ---- Url ----

void Url::Free::operator()(CURLU* u) const { curl_url_cleanup(u); }

Url Url::parse(std::string_view text) {
  runtime_init();
  CURLU* u = curl_url();
  check(u != nullptr, "curl_url failed");
  Url out(u);
  std::string s(text);
  if (s.find('\0') != std::string::npos) throw IoError(IoErrorKind::InvalidInput, "URL contains a NUL byte");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw IoError(IoErrorKind::InvalidInput, curl_url_strerror(rc));
  return out;
}

Url::Url(const Url& other) : h_(curl_url_dup(other.h_.get())) { check(h_ != nullptr, "curl_url_dup failed"); }

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    h_.reset(curl_url_dup(other.h_.get()));
    check(h_ != nullptr, "curl_url_dup failed");
  }
  return *this;
}

Url::~Url() = default;

std::string Url::part(int which) const {
  char* out = nullptr;
  if (curl_url_get(h_.get(), static_cast<CURLUPart>(which), &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::string Url::text() const { return part(CURLUPART_URL); }
std::string Url::scheme() const { return part(CURLUPART_SCHEME); }
std::string Url::path() const { return part(CURLUPART_PATH); }

std::string Url::host() const {
  std::string h = part(CURLUPART_HOST);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string HttpRequest::debug() const {
  std::string out = fmt::format("{} {}", method, url.text());
  for (const auto& h : headers) out += fmt::format("\n{}: {}", h.name, h.sensitive ? "<sensitive>" : h.value);
  return out;
}

// ---- handles ----

struct HttpClient::Handle {
  CURL* easy = nullptr;
  const TlsClientConfig* tls = nullptr;
  VerifyTarget target;
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {

// Close-on-exec from the start (libcurl leaves it off): a program a test starts meanwhile
// must not inherit the connection.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  size_t n = size * count;
  if (h->max_body != 0 && h->body.size() + n > h->max_body) {
    h->too_large = true;
    return 0;  // aborts the transfer
  }
  h->body.append(data, n);
  return n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  return h->tls->apply(static_cast<SSL_CTX*>(ssl_ctx), &h->target) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

IoErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return IoErrorKind::TimedOut;
    case CURLE_COULDNT_CONNECT: return IoErrorKind::ConnectionRefused;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)), creator_(::getpid()) {
  runtime_init();
}

HttpClient::~HttpClient() {
  if (::getpid() != creator_) {
    for (auto& h : idle_) (void)h.release();
    return;
  }
  for (auto& h : idle_) curl_easy_cleanup(h->easy);
}

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  check(h->easy != nullptr, "curl_easy_init failed");
  return h;
}

void HttpClient::release(std::unique_ptr<Handle> h) const {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // The idle handles hold the parent's connections; a child builds its own client.
  check(::getpid() == creator_, "HttpClient used in a forked child: its connections belong to the parent");
  std::unique_ptr<Handle> h = acquire();
  CURL* c = h->easy;
  // Options go back to their defaults; the handle's live connections stay.
  curl_easy_reset(c);
  h->body.clear();
  h->too_large = false;
  h->max_body = settings_.max_response_bytes;
  h->errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_CURLU, request.url.handle());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& hd : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", hd.name, hd.value).c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (settings_.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  auto timeout = settings_.timeout;
  if (request.timeout.count() > 0 && (timeout.count() == 0 || request.timeout < timeout)) timeout = request.timeout;
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (settings_.tcp_keepalive_idle.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive_idle.count()));
  }
  if (settings_.max_idle_conn_age.count() > 0)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.max_idle_conn_age.count()));
  if (settings_.low_speed_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
  }
  if (settings_.tls) {
    h->tls = settings_.tls.get();
    h->target.verifier = settings_.tls->verifier.get();
    h->target.server_name = request.url.host();
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, h.get());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);  // the verifier checks the name
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    // Every new connection goes through the verifier: no resumed sessions.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
  if (rc != CURLE_OK) {
    std::string detail = h->too_large ? fmt::format("response body larger than {} bytes", h->max_body)
                                      : (h->errbuf[0] != '\0' ? std::string(h->errbuf) : std::string());
    std::string text = detail.empty() ? std::string(curl_easy_strerror(rc))
                                      : fmt::format("{}: {}", curl_easy_strerror(rc), detail);
    IoErrorKind kind = h->too_large ? IoErrorKind::InvalidData : kind_of(rc);
    release(std::move(h));
    throw IoError(kind, fmt::format("error sending request for url ({}): {}", request.url.text(), text));
  }
  HttpResponse out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &out.new_connections);
  out.body = std::move(h->body);
  h->body = std::string();
  release(std::move(h));
  return out;
}

}  // namespace vorn::env
