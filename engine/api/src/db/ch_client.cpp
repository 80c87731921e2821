/*
 * Derives ClickHouse client settings from a role configuration and keeps the client and the
 * runtime object usable across fork(). ChClient stores the inputs of options_for beside the
 * client, so that client() can rebuild it when the process id no longer matches. Holders taken out
 * of a slot go to keep_holder instead of being freed. Unreachable-database messages share one
 * process-wide flag, which note_reached() clears.
 */
#include "api/db/ch_client.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "base/keep_forever.h"
#include "base/log.h"
#include "env/http_signature.h"
#include "env/services_outage.h"

namespace vorn::api {

namespace {

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

// Keeps the heap-allocated shared_ptr itself, and with it one reference, so the object's
// destructor does not run and a thread still copying from the holder reads valid memory.
template <class T>
void keep_holder(std::shared_ptr<T>* holder) {
  keep_forever_ptr(holder);
}

}  // namespace

db::ClientOptions ChClient::options_for(const env::RoleConfig& rc, const std::string& database,
                                        const db::HeaderPairs& extra_headers) {
  db::ClientOptions o;
  o.http.tcp_keepalive_idle = std::chrono::seconds(60);
  o.http.max_idle_conn_age = std::chrono::seconds(5);
  // A silent server must not hold a caller for ever.
  o.http.connect_timeout = std::chrono::seconds(10);
  o.http.low_speed_bytes = 1;
  o.http.low_speed_time = std::chrono::seconds(60);
  o.http.remember_outage = true;
  const std::string& addr = rc.env.db_addr;
  const bool https = addr.size() >= 8 && std::string_view(addr).substr(0, 8) == "https://";
  const bool local = rc.env.typ == env::EnvType::Local;
  if (local && !https) {
    o.url = addr;
    o.settings.emplace_back("log_comment", fmt::format("pid={}", ::getpid()));
  } else {
    if (https) {
      if (!rc.tls) throw Error::other("TLS required for CH https");
      try {
        o.http.tls = rc.tls->dangerous_client_config();
      } catch (const IoError& e) {
        throw Error::io(e);
      }
    }
    if (local) o.settings.emplace_back("log_comment", fmt::format("pid={}", ::getpid()));
    o.url = addr.find("://") != std::string::npos ? addr : "http://" + addr;
    o.lz4 = !local;  // as over plain HTTP to the daemon
    if (rc.tls) {
      o.headers.emplace_back("X-ClickHouse-SSL-Certificate-Auth", "on");
      // The callback below captures this copy, so the identity lives as long as the options do,
      // independent of rc.
      std::shared_ptr<const env::TlsConfig> tls = rc.tls;
      // Signatures go only where they cannot be read on the way.
      if (env::may_send_signature(o.url)) {
        o.per_request = [tls](std::string_view method, std::string_view uri) {
          std::string path = env::Url::parse(uri).path();
          // An HTTP request for an empty path is sent as "/", so the signature has to cover that
          // form.
          if (path.empty()) path = "/";
          auto pairs = env::HttpSignature::sign(*tls, method, path).into_headers();
          return db::HeaderPairs{pairs.begin(), pairs.end()};
        };
      }
    }
  }
  // An explicit user name wins over the role's name; with neither, the user is empty.
  o.user = rc.ch_username ? *rc.ch_username : std::string(rc.role ? rc.role->name : std::string_view{});
  // With this pair of settings ClickHouse acknowledges an insert once it is buffered, so an insert
  // that returns normally does not prove that the rows have reached the table.
  o.settings.emplace_back("async_insert", "1");
  o.settings.emplace_back("wait_for_async_insert", "0");
  o.settings.emplace_back("output_format_arrow_compression_method", "zstd");
  o.database = database;
  for (const auto& h : extra_headers) o.headers.push_back(h);
  return o;
}

ChClient ChClient::new_custom(const env::RoleConfig& role_config, std::string database, db::HeaderPairs extra_headers) {
  // Must come before the next line, which moves database and extra_headers away.
  auto c = std::make_shared<const db::Client>(options_for(role_config, database, extra_headers));
  return ChClient(role_config, std::move(database), std::move(extra_headers), std::move(c));
}

ChClient::ChClient(env::RoleConfig rc, std::string database, db::HeaderPairs extra, std::shared_ptr<const db::Client> c)
    : role_config_(std::move(rc)), database_(std::move(database)), extra_headers_(std::move(extra)), http_client_(std::move(c)),
      pid_(current_pid()) {}

// Takes the holder out of the source, whose slot is left empty. The process id is copied, not
// refreshed, so a client built before a fork is still recognised as the parent's after a move in
// the child.
ChClient::ChClient(ChClient&& o) noexcept
    : role_config_(std::move(o.role_config_)), database_(std::move(o.database_)), extra_headers_(std::move(o.extra_headers_)),
      http_client_(o.http_client_.take()), pid_(o.pid_.load(std::memory_order_relaxed)) {}

ChClient::~ChClient() {
  // In the building process the slot's own destructor frees the holder. In a child, emptying the
  // slot first leaves that destructor nothing to delete.
  if (pid_.load(std::memory_order_relaxed) != current_pid()) {
    // Built by the parent: its connections are the parent's.
    keep_holder(http_client_.take());
  }
}

std::shared_ptr<const db::Client> ChClient::client() const {
  const uint32_t now = current_pid();
  const uint32_t built = pid_.load(std::memory_order_relaxed);
  if (built != now) [[unlikely]] {
    std::fprintf(stderr, "[ChClient] fork detected: old_pid=%u new_pid=%u, recreating HTTP client\n", built, now);
    std::shared_ptr<const db::Client> fresh;
    // The new client is built before the slot or the id changes, so a failure here leaves both as
    // they were and the next call tries again.
    try {
      fresh = std::make_shared<const db::Client>(options_for(role_config_, database_, extra_headers_));
    } catch (const vorn::Error& e) {
      throw Error::other(vorn::Error("failed to recreate ChClient after fork", std::make_exception_ptr(e)));
    }
    // The parent's client is leaked, not released: its handles and locks are the parent's.
    keep_holder(http_client_.replace(std::move(fresh)));
    pid_.store(now, std::memory_order_relaxed);
  }
  return http_client_.load();
}

namespace {
// Whether this process has said that the database cannot be reached, since its last success.
std::atomic<bool> g_unreachable_said{false};
}  // namespace

void ChClient::log_err(std::string_view op, const db::ChError& e) const {
  if (e.code() == db::ChErrorKind::Network) {
    log_unreachable(op, e.message());
  } else {
    log_err(op, e.message());
  }
}

void ChClient::log_unreachable(std::string_view op, std::string_view error) const {
  // A services host known out of reach is said once for the whole run, by the master.
  if (!env::services_quiet() && !g_unreachable_said.exchange(true, std::memory_order_relaxed)) {
    log_err(op, error);
    return;
  }
  log::debug("db", "DB {} failed on {} as {}: {}", op, role_config_.env.db_addr,
             role_config_.role ? role_config_.role->name : std::string_view{}, error);
}

// Called after a successful insert, so the next outage is again reported at error level.
void ChClient::note_reached() { g_unreachable_said.store(false, std::memory_order_relaxed); }

void ChClient::log_err(std::string_view op, std::string_view error) const {
  log::error("db", "DB {} failed on {} as {}: {}", op, role_config_.env.db_addr,
             role_config_.role ? role_config_.role->name : std::string_view{}, error);
}

ChRuntime::ChRuntime() : pid_(::getpid()) {}

ChClientSync ChClientSync::create(const env::RoleConfig& role_config) {
  return ChClientSync(ChClient::new_custom(role_config, {}, {}));
}

// Reuses the stored runtime only if its process id is the caller's; an empty slot or a runtime
// inherited through a fork leads to a new one.
std::shared_ptr<ChRuntime> ChClientSync::runtime() const {
  auto rt = runtime_slot_.load();
  if (rt && rt->pid() == ::getpid()) return rt;
  auto fresh = std::make_shared<ChRuntime>();
  // The previous runtime (a parent's, in a child) is left alone.
  keep_holder(runtime_slot_.replace(fresh));
  return fresh;
}

// Empties the slot, so the next runtime() call builds afresh in whichever process makes it.
void ChClientSync::pre_fork() { keep_holder(runtime_slot_.take()); }

// Only builds the error; block_on_timeout throws it when the deadline expires.
Error ChClientSync::timed_out(std::chrono::nanoseconds limit) {
  return Error::other(fmt::format("DB call timed out after {}", format_duration_debug(limit)));
}

}  // namespace vorn::api
