#include "env/http_client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "env/runtime.h"
#include "env/services_outage.h"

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

// A request already under way when the run started stopping ends at the services deadline
// too (libcurl asks at least once a second while it waits).
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return services_deadline_passed() ? 1 : 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  return h->tls->apply(static_cast<SSL_CTX*>(ssl_ctx), &h->target) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

IoErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK: return IoErrorKind::TimedOut;  // the run is stopping
    case CURLE_COULDNT_CONNECT: return IoErrorKind::ConnectionRefused;
    default: return IoErrorKind::Other;
  }
}

// The idle handles of the process, one list per connection key, and how many live clients
// use each. A list whose clients are gone stays for the next client of its key (clients are
// often built per task), up to a few such lists: the oldest is ended beyond them, and a
// keyless client's list ends with it. A forked child starts with an empty pool: the parent's
// handles hold the parent's connections, whose TLS state it shares, so it keeps them aside,
// never used nor cleaned up. A fork waits for the lock, so that a child never inherits it held by a thread
// that does not exist there.
class HandlePool {
 public:
  static HandlePool& get() {
    static HandlePool* pool = [] {
      auto* p = new HandlePool();
      ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); }, [] { get().mu_.unlock(); });
      return p;
    }();
    return *pool;
  }

  // `keep` holds the objects the key names, so that no other config gets the key while the
  // list lives.
  void join(const std::string& key, const std::shared_ptr<const TlsClientConfig>& keep) {
    std::lock_guard lock(mu_);
    forget_parent();
    List& list = lists_[key];
    if (!list.keep) list.keep = keep;
    ++list.users;
  }

  void leave(const std::string& key, bool end_list) {
    std::vector<std::unique_ptr<HttpClient::Handle>> gone;
    {
      std::lock_guard lock(mu_);
      forget_parent();
      auto it = lists_.find(key);
      if (it == lists_.end()) return;
      if (it->second.users > 0) --it->second.users;
      if (it->second.users == 0) {
        it->second.left_at = ++clock_;
        if (end_list) {
          end(it, gone);
        } else {
          trim(gone);
        }
      }
    }
    for (auto& h : gone) curl_easy_cleanup(h->easy);
  }

  std::unique_ptr<HttpClient::Handle> take(const std::string& key) {
    std::lock_guard lock(mu_);
    forget_parent();
    auto it = lists_.find(key);
    if (it == lists_.end() || it->second.idle.empty()) return nullptr;
    auto h = std::move(it->second.idle.back());
    it->second.idle.pop_back();
    return h;
  }

  void put(const std::string& key, std::unique_ptr<HttpClient::Handle> h) {
    {
      std::lock_guard lock(mu_);
      forget_parent();
      auto it = lists_.find(key);
      if (it != lists_.end() && it->second.idle.size() < kMaxIdle) {
        it->second.idle.push_back(std::move(h));
        return;
      }
    }
    curl_easy_cleanup(h->easy);
  }

 private:
  // Idle handles beyond what this many concurrent requests left are ended on release.
  static constexpr size_t kMaxIdle = 8;
  // Lists without a live client kept for a later one.
  static constexpr size_t kMaxUnused = 4;

  struct List {
    std::shared_ptr<const TlsClientConfig> keep;
    std::vector<std::unique_ptr<HttpClient::Handle>> idle;
    size_t users = 0;
    uint64_t left_at = 0;  // when its last client went
  };
  using Lists = std::map<std::string, List>;

  void end(Lists::iterator it, std::vector<std::unique_ptr<HttpClient::Handle>>& gone) {
    for (auto& h : it->second.idle) gone.push_back(std::move(h));
    lists_.erase(it);
  }

  void trim(std::vector<std::unique_ptr<HttpClient::Handle>>& gone) {
    for (;;) {
      size_t unused = 0;
      auto oldest = lists_.end();
      for (auto it = lists_.begin(); it != lists_.end(); ++it) {
        if (it->second.users != 0) continue;
        ++unused;
        if (oldest == lists_.end() || it->second.left_at < oldest->second.left_at) oldest = it;
      }
      if (unused <= kMaxUnused) return;
      end(oldest, gone);
    }
  }

  // The parent's handles are kept, never used nor cleaned up (the pool lives as long as the
  // process, so they stay reachable rather than leaked).
  void forget_parent() {
    const pid_t now = ::getpid();
    if (pid_ == now) return;
    for (auto& [key, list] : lists_)
      for (auto& h : list.idle) inherited_.push_back(std::move(h));
    lists_.clear();
    pid_ = now;
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  uint64_t clock_ = 0;
  Lists lists_;
  std::vector<std::unique_ptr<HttpClient::Handle>> inherited_;
};

std::atomic<uint64_t> g_client_serial{0};

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)), creator_(::getpid()) {
  runtime_init();
  if (!settings_.tls) {
    pool_key_ = "plain";
  } else if (!settings_.tls->connection_key.empty()) {
    pool_key_ = "tls:" + settings_.tls->connection_key;
  } else {
    pool_key_ = fmt::format("client:{}", g_client_serial.fetch_add(1, std::memory_order_relaxed));
    own_list_ = true;
  }
  HandlePool::get().join(pool_key_, settings_.tls);
}

HttpClient::~HttpClient() {
  // A client the parent built is not counted in a child's pool.
  if (::getpid() == creator_) HandlePool::get().leave(pool_key_, own_list_);
}

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() const {
  if (auto h = HandlePool::get().take(pool_key_)) return h;
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  check(h->easy != nullptr, "curl_easy_init failed");
  return h;
}

void HttpClient::release(std::unique_ptr<Handle> h) const {
  // Nothing of this client's stays on the handle.
  h->tls = nullptr;
  h->target = VerifyTarget{};
  HandlePool::get().put(pool_key_, std::move(h));
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // The idle handles hold the parent's connections; a child builds its own client.
  check(::getpid() == creator_, "HttpClient used in a forked child: its connections belong to the parent");
  std::string host;
  if (settings_.remember_outage) {
    host = request.url.host();
    if (auto o = outage_of(host))
      throw IoError(IoErrorKind::TimedOut, fmt::format("error sending request for url ({}): {}", request.url.text(),
                                                       out_of_reach_text(*o)));
  }
  if (services_deadline_passed())
    throw IoError(IoErrorKind::TimedOut,
                  fmt::format("error sending request for url ({}): the run is stopping", request.url.text()));
  const auto started = std::chrono::steady_clock::now();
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
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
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
  // A run that is stopping gives the services what time it has left.
  if (const auto left = limit_by_services_deadline(timeout); left && left->count() > 0)
    timeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*left));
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
    std::string message = fmt::format("error sending request for url ({}): {}", request.url.text(), text);
    if (settings_.remember_outage)
      note_call_failed(host, kind == IoErrorKind::TimedOut, std::chrono::steady_clock::now() - started, text);
    throw IoError(kind, std::move(message));
  }
  if (settings_.remember_outage) note_host_reached(host);
  HttpResponse out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &out.new_connections);
  out.body = std::move(h->body);
  h->body = std::string();
  release(std::move(h));
  return out;
}

}  // namespace vorn::env
